#include "engine/records.h"

#include "input/commands.h"

uint32_t task_count = 0;
uint8_t listen_mode = 0;
uint64_t stack_size = 0;
uint16_t max_connections = 0;

// The members start from their declared values: input with the default scroll
// profile, events and threads not valid, ws and its transport idle with no
// socket or session, every flag, size and buffer 0 or null.
zr_task_t::zr_task_t() {
    ws.tls.lock.create(false, true);
    ws.send_lock.create(false, true);
    task_index = task_count;
    ++task_count;
}

int32_t zr_task_t::exec_msg(char *text, uint64_t len) { return ::exec_msg(input, print, print_once, text, len); }

zr_division_t divide_buffer_memory(uint64_t packet_length_r, int32_t so_protocol, uint32_t connections,
                                   uint64_t unit) {
    zr_division_t d{};
    d.packet_length_r = packet_length_r;
    if (d.packet_length_r == 0 || d.packet_length_r > unit) d.packet_length_r = unit;
    if (so_protocol != IPPROTO_TCP && d.packet_length_r > buffer_non_tcp_limit) d.packet_length_r = buffer_non_tcp_limit;
    d.half = (d.packet_length_r + buffer_half_granule - 1) / buffer_half_granule * buffer_half_granule;
    d.stride = 2 * d.half;
    d.units = (connections * d.stride + unit - 1) / unit;
    return d;
}

void assign_buffers(zr_task_t &task, uint8_t *base, uint32_t index, const zr_division_t &division) {
    task.packet_length_r = division.packet_length_r;
    task.pRAM = base + index * division.stride;
    task.p_send = task.pRAM + division.half;
    task.ws.tls.p_recv = task.pRAM;
    task.ws.tls.p_recv_size = static_cast<size_t>(task.packet_length_r);
}

namespace {
constexpr uint64_t wake_count_mask = 0xFFFFFFFFu;
}  // namespace

void zr_task_t::wake_writer() {
    const uint64_t current = connection_serial.load();
    uint64_t was = wake_ups.load();
    uint64_t now = 0;
    do {
        const uint64_t count = (was >> 32) == current ? was & wake_count_mask : 0;
        now = current << 32 | (count == wake_count_mask ? count : count + 1);
    } while (!wake_ups.compare_exchange_weak(was, now));
    event_w.set();
}

uint32_t zr_task_t::take_wake_up() {
    uint64_t was = wake_ups.load();
    do {
        if ((was & wake_count_mask) == 0) return 0;
    } while (!wake_ups.compare_exchange_weak(was, was - 1));
    return static_cast<uint32_t>(was >> 32);
}
