// depot: the cluster's file server (start-up only for now).
int main() { return 0; }
