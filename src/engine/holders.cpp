#include "engine/holders.h"

namespace {

// Takes a use only while the count is above zero: once the last use is gone
// the handle is closed and no late caller may revive it.
bool take_use(std::atomic<uint32_t> &users) {
    uint32_t n = users.load();
    while (n != 0) {
        if (users.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

// Gives back a use; true for the caller that must close the handle.
bool drop_use(std::atomic<uint32_t> &users) { return users.fetch_sub(1) == 1; }

// WAIT_FAILED and unexpected results read the system code.
int32_t map_wait(DWORD rc) {
    switch (rc) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED: return wait_signalled;
    case WAIT_TIMEOUT: return wait_timeout;
    default: return static_cast<int32_t>(GetLastError());
    }
}

}  // namespace

void zr_event_t::create(bool manual_reset, bool initially_set) {
    HANDLE h = CreateEventW(nullptr, manual_reset, initially_set, nullptr);
    if (!h) {
        (void) GetLastError();
        return;
    }
    handle.store(h);
    users.store(1);
    valid.store(1);
}

bool zr_event_t::enter() { return valid.load() && take_use(users); }

void zr_event_t::leave() {
    if (drop_use(users)) {
        HANDLE h = handle.exchange(nullptr);
        if (!CloseHandle(h)) (void) GetLastError();
    }
}

void zr_event_t::set() {
    if (!enter()) return;
    if (!SetEvent(handle.load())) (void) GetLastError();
    leave();
}

int32_t zr_event_t::wait(DWORD timeout_ms) {
    if (!enter()) return wait_invalid;
    int32_t rc = map_wait(WaitForSingleObject(handle.load(), timeout_ms));
    if (!valid.load()) {
        pass_on_close();
        rc = wait_invalid;
    }
    leave();
    return rc;
}

void zr_event_t::acquire() {
    if (!enter()) return;
    if (WaitForSingleObject(handle.load(), INFINITE) == WAIT_FAILED) (void) GetLastError();
    if (!valid.load()) pass_on_close();
    leave();
}

// close sets the event once, which releases a single waiter of an
// automatic-reset event; each woken waiter sets it again for the next one, so
// a lock closed under two waiters releases both.
void zr_event_t::pass_on_close() {
    if (!SetEvent(handle.load())) (void) GetLastError();
}

void zr_event_t::close() {
    if (valid.exchange(0) != 1) return;
    if (!SetEvent(handle.load())) (void) GetLastError();
    leave();  // the owner's reference
}

zr_thread_t::~zr_thread_t() {
    if (valid.load() && !no_terminate) terminate();
    close();
}

uint32_t zr_thread_t::start(uint64_t reserve, LPTHREAD_START_ROUTINE routine, void *argument) {
    creation_flags |= STACK_SIZE_PARAM_IS_A_RESERVATION;
    stack_reserve = reserve;
    // Created suspended and resumed once the holder is valid, so that a routine
    // which closes its own holder at once always finds it valid.
    DWORD id = 0;
    HANDLE h = CreateThread(security_attributes, static_cast<SIZE_T>(stack_reserve), routine, argument,
                            creation_flags | CREATE_SUSPENDED, &id);
    if (!h) return GetLastError();
    thread_id = id;
    handle.store(h);
    users.store(1);
    valid.store(1);
    ResumeThread(h);
    return 0;
}

bool zr_thread_t::enter() { return valid.load() && take_use(users); }

void zr_thread_t::leave() {
    if (!drop_use(users)) return;
    HANDLE h = handle.exchange(nullptr);
    if (!CloseHandle(h)) (void) GetLastError();
    stack_reserve = 0;
    creation_flags = 0;
    security_attributes = nullptr;
    thread_id = 0;
    no_terminate = 0;
}

void zr_thread_t::join() {
    if (!enter()) return;
    if (WaitForSingleObject(handle.load(), INFINITE) == WAIT_FAILED) (void) GetLastError();
    leave();
}

void zr_thread_t::terminate() {
    if (!enter()) return;
    if (!TerminateThread(handle.load(), 1)) (void) GetLastError();
    leave();
}

void zr_thread_t::close() {
    if (valid.exchange(0) != 1) return;
    leave();  // the owner's reference
}
