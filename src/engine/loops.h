// What serves one connection: the accept loop on the task's reader, the read
// loop that feeds pointer input, and the write loop that acknowledges.
#pragma once

#include <winsock2.h>

#include <cstddef>
#include <cstdint>

struct zr_task_t;

// The acknowledgement, with the NUL stored after its four bytes.
extern const uint8_t msg_empy_line[5];

// Always -1, once accept has failed for good.
int32_t accept_loop(zr_task_t &task);
// The accept loop's first step for each connection: numbers it and marks
// the task working, in the step in which the writer compares that number
// before it clears `working`.
void take_connection(zr_task_t &task);
// The accept loop's last step for each connection: drops the session and
// socket, then clears ready, working and connected.
void end_connection(zr_task_t &task);
// Shuts down and closes the listening socket, if it is still open, so that
// every reader blocked in accept returns.
void close_so_listen();
// 0 when all four keep-alive options were set, else -1.
int set_keepalive(SOCKET so);

// 0 for every end without an error code, else the receive error it printed.
uint32_t read_loop(zr_task_t &task);
// 0 for the quiet ends and after the TLS line, else the send error it printed.
// `woken`: the writer was just woken by the task's event, whose wake-up its
// first pass then answers without waiting again.
uint32_t write_loop(zr_task_t &task, bool woken = false);
