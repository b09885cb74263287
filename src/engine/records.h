// The engine and its connection slots (tasks), and how the buffer memory is
// divided among the active tasks.
//
// Buffer memory of the active tasks (base from zr_ram_t), one after another:
//   OFFSET                 SIZE   DESCRIPTION
//   i * stride             half   task i: receive half pRAM
//   i * stride + half      half   task i: send half p_send
//   connections * stride   rest   up to the whole unit: no task's
// half is the receive size rounded up to a multiple of 4096 and the block
// starts on a page boundary, so every half starts on one too.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "engine/config.h"
#include "engine/holders.h"
#include "engine/ram.h"
#include "input/profiles.h"
#include "websocket/ws.h"

// The pool has this many tasks whatever the configuration; the first
// `connections` of them are active.
constexpr uint32_t task_pool_size = config_max_connections;

struct zr_task_t {
    zr_input_t input;          // pointer-input state; carries over between connections
    zr_event_t event_r;        // reader start event (auto-reset), set by the server run
    zr_event_t event_w;        // writer wake event (auto-reset), set by the reader
    zr_ws_t ws;                // WebSocket state; its last member is the transport tls
    // Shared by the slot's reader and writer; relaxed order, no data hangs on them.
    std::atomic<uint8_t> working{0};  // a connection is being served by this slot
    std::atomic<uint8_t> ready{0};    // the handshake reply went out; the writer may send
    std::atomic<uint8_t> running{0};  // the slot's threads keep looping
    zr_thread_t thread_r;      // the reader thread
    zr_thread_t thread_w;      // the writer thread
    uint32_t task_index = 0;   // the slot's number in console lines
    uint64_t packet_length_r = 0;  // bytes asked for in one receive; size of the handshake staging buffer
    uint8_t log_connections = 0;   // copy of the configuration: print the connection lines
    uint8_t print_once = 0;        // copy: clear print at the task's first message
    uint8_t print = 0;             // copy: the message-printing switch of exec_msg
    uint8_t write = 0;             // copy: the slot has a writer thread
    uint8_t *pRAM = nullptr;       // receive half of the buffer memory
    uint8_t *p_send = nullptr;     // send half of the buffer memory

    // The writer clears `working` only for the connection whose send it
    // attempted (ws.attempted): the accept loop numbers each connection under
    // `work_guard`, and the writer compares under the same guard.
    SRWLOCK work_guard = SRWLOCK_INIT;
    std::atomic<uint32_t> connection_serial{0};  // connections accepted by this slot; written under work_guard
    // The reader's wake-ups of the writer that are not yet answered, and the
    // connection they are for: its number in the high half, their count in
    // the low. A wake-up for another connection starts the count anew, so an
    // ended connection's are never answered on the next. Written before the
    // event is set, so a writer woken by that set finds its wake-up.
    std::atomic<uint64_t> wake_ups{0};

    // Numbers the slot with task_count and creates its two locks (the
    // transport's and the send lock), both free; the rest starts idle.
    zr_task_t();
    // The reader's wake-up of the writer, for the slot's current connection.
    void wake_writer();
    // The writer's take of one wake-up, after the event woke it: the
    // connection to answer, or 0 when every wake-up has been answered.
    uint32_t take_wake_up();
    // Stops the slot's threads from outside: flags, the listening socket,
    // session and socket, events, then a join (or termination of a thread
    // that serves a connection).
    ~zr_task_t();
    zr_task_t(const zr_task_t &) = delete;
    zr_task_t &operator=(const zr_task_t &) = delete;

    // Ends or joins one of the slot's threads, then closes its holder.
    void stop_thread(zr_thread_t &thread, const wchar_t *terminate_line);

    // Executes the commands of one message on this slot's input state.
    // Returns -1 when a command word has no blank after it, otherwise 0.
    int32_t exec_msg(char *text, uint64_t len);
};

struct ZR_SOCKET {
    zr_config_t cfg{};                 // the configuration, written by config
    zr_ram_t ram;                      // the buffer memory shared by the active tasks
    zr_task_t tasks[task_pool_size];   // task i is slot i
    uint8_t config_ok = 0;             // 1 once config has succeeded; the server runs only then
    sockaddr_in addr_local{};          // local address and port for bind
    sockaddr_in addr_remote{};         // remote address and port of client mode

    // Builds the tasks, applies the configuration and, when it succeeded,
    // allocates the buffer memory and starts every thread; ends the process
    // when memory or a thread cannot be had.
    ZR_SOCKET();
    ZR_SOCKET(const ZR_SOCKET &) = delete;
    ZR_SOCKET &operator=(const ZR_SOCKET &) = delete;

    // 0 when the configuration names an endpoint to serve, -1 otherwise.
    int config();
    // 0 after the quit event; the WSAStartup code; -1 when Winsock 2.2,
    // socket, bind or listen failed; client's result when not listening.
    int server();
    // 0 after the readers were joined; -1 when a socket cannot be made or
    // bound; the connect error other than 10053 and 10061.
    int client();
    // 0 when all four options were set, else -1.
    int set_socket_options(SOCKET so);
    // Ends every reader and writer before the process ends (see engine.cpp);
    // false when one was still running after end_threads_wait_ms.
    bool end_threads();
};

// Set on the main thread before any thread that reads them exists.
extern uint32_t task_count;       // the next task_index; tasks built minus tasks destroyed
extern uint8_t listen_mode;       // the configuration's listen
extern uint64_t stack_size;       // stack reservation of every engine thread: the allocation granularity
extern uint16_t max_connections;  // the configuration's connections

extern std::atomic<SOCKET> so_listen;                      // the one listening socket; INVALID_SOCKET when none
extern std::atomic<int32_t> active_connections; // connections being served, over all tasks
extern std::atomic<uint8_t> stopping;          // set once: worker loops end after their pass of work

// How long end_threads waits for the readers and writers, all together.
constexpr DWORD end_threads_wait_ms = 5000;

// Largest receive when the protocol is not TCP.
constexpr uint64_t buffer_non_tcp_limit = 65112;
// Each half is a whole number of these.
constexpr uint64_t buffer_half_granule = 4096;

// The sizes the buffer memory is divided by.
struct zr_division_t {
    uint64_t packet_length_r;  // receive size: 0 or above one unit becomes the unit; capped off TCP
    uint64_t half;             // packet_length_r rounded up to buffer_half_granule
    uint64_t stride;           // 2 * half: from one task's buffers to the next task's
    uint64_t units;            // units that `connections` strides need, rounded up
};

// The division for `connections` tasks receiving `packet_length_r` bytes over
// `so_protocol`, with the allocation unit `unit` (not 0).
zr_division_t divide_buffer_memory(uint64_t packet_length_r, int32_t so_protocol, uint32_t connections,
                                   uint64_t unit);

// Gives task `index` its two halves of the block at `base` and the bounded
// receive size, and its transport the receive half as the handshake staging
// buffer of that size.
void assign_buffers(zr_task_t &task, uint8_t *base, uint32_t index, const zr_division_t &division);
