// Checked wrappers round socket, stream, process and signal calls.
//
// Each wrapper makes the call; when it fails it reports "<call> error"
// through err_print (whose policy the program chooses, see err.h) and hands
// the call's result back unchanged. Stateless; safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "common/transfer.h"

int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr);
void Bind(int fd, const struct sockaddr* sa, socklen_t salen);
void Close(int fd);
void Connect(int fd, const struct sockaddr* sa, socklen_t salen);
void Getpeername(int fd, struct sockaddr* sa, socklen_t* salenptr);
void Getsockname(int fd, struct sockaddr* sa, socklen_t* salenptr);
void Listen(int fd, int backlog);
void Shutdown(int fd, int how);
int Socket(int family, int type, int protocol);
const char* Inet_ntop(int family, const void* addrptr, char* strptr, size_t len);
void Inet_pton(int family, const char* strptr, void* addrptr);

void Write(int fd, const void* ptr, size_t nbytes);
ssize_t Writen(int fd, const void* ptr, size_t nbytes);
ssize_t Read(int fd, void* ptr, size_t nbytes);
ssize_t Readn(int fd, void* ptr, size_t nbytes);
ssize_t Readline(int fd, void* ptr, size_t maxlen);

void Fclose(FILE* fp);
FILE* Fdopen(int fd, const char* type);
char* Fgets(char* ptr, int n, FILE* stream);
FILE* Fopen(const char* filename, const char* mode);
void Fputs(const char* ptr, FILE* stream);

ssize_t Recv(int fd, void* ptr, size_t nbytes, int flags);
ssize_t Recvfrom(int fd, void* ptr, size_t nbytes, int flags, struct sockaddr* sa,
                 socklen_t* salenptr);
ssize_t Recvmsg(int fd, struct msghdr* msg, int flags);
int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
void Send(int fd, const void* ptr, size_t nbytes, int flags);
void Sendto(int fd, const void* ptr, size_t nbytes, int flags, const struct sockaddr* sa,
            socklen_t salen);
void Sendmsg(int fd, const struct msghdr* msg, int flags);

pid_t Fork();
void* Malloc(size_t size);
pid_t Wait(int* iptr);
pid_t Waitpid(pid_t pid, int* iptr, int options);
Sigfunc* Signal(int signo, Sigfunc* func);
