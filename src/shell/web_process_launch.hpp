// A web process that dies before it has told WebKit who it is must not take this process with it.
//
// WebKitGTK (2.50) launches every helper process with a second socket on which the new process
// sends one byte carrying its credentials, so that WebKit learns its process id as this process
// sees it (behind a sandbox's process namespace it could not know it otherwise). WebKit reads
// that byte with a fatal error when it is not there: a helper killed, or aborted, before it sent
// it (in its first tenths of a second) would end this process with SIGTRAP. Any launch path does
// this, sandboxed or not.
//
// This unit stands in for that one read: the program's own `recvmsg` passes every call through
// unchanged, except a read by WebKit's code of that launch socket which finds the socket closed
// with nothing sent. That read is answered with the byte and credentials naming a process id that
// no process can have, so WebKit takes the launch as done, finds the helper's connection closed
// and reports the helper as crashed, as it reports any later death ("web-process-terminated").
// Signals WebKit sends to that id reach no process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace shell {

// The process id handed to WebKit for a helper that died before it sent its own: above the
// kernel's largest possible process id (2^22), so it never names a process.
inline constexpr pid_t kNoProcessId = 0x7fffffff;

// Resolves the C library's receive and logs the helper ends it stands in for from now on. Call
// once on the main thread before the first web view is made (the window does).
void guard_web_process_launches();

// Whether a receive of `received` bytes on `fd` into `message` (whose control buffer had
// `control_size` bytes before the call) has the shape of WebKit's launch read of a helper that died
// first: nothing received into one byte with room for one set of credentials, on a local socket
// that passes them. Cheap: two socket options asked, only of a read of that shape.
bool may_be_unsent_launch_read(int fd, const msghdr* message, std::size_t control_size, ssize_t received);

// Whether such a receive, asked by code in the library at `caller_path`, is WebKit's launch read
// of a helper that died first.
bool is_unsent_launch_read(int fd, const msghdr* message, std::size_t control_size, ssize_t received,
                           const char* caller_path);

// Fills `message` as a read of the one byte with credentials naming `kNoProcessId`; answers the
// byte count to return.
ssize_t answer_unsent_launch_read(msghdr* message);

}  // namespace shell
