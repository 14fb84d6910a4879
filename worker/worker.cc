// worker: the compute node (start-up only for now).
int main() { return 0; }
