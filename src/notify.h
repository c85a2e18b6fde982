// Supervisor notification: the service manager's readiness, status and
// watchdog datagrams, sent to the socket that NOTIFY_SOCKET names. Without
// that variable every call here does nothing and makes no system call.
#pragma once

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; opens the socket.
void notify_open();
void notify_close();

// True while a socket is open.
bool notify_enabled();

// One datagram of newline-separated assignments, such as "READY=1\nSTATUS=...".
// False when a socket is open and the datagram could not be sent.
bool notify_send(const char* message);

// Sends WATCHDOG=1 when half the watchdog interval has passed since the last
// one; does nothing, not even read the clock, without a watchdog.
void notify_watchdog();
