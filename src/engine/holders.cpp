#include "engine/holders.h"

namespace {

constexpr int not_entered = -2;  // the holder is not valid: the call does nothing
constexpr int unnamed = -1;      // a use is taken but no slot was free to name it

// Takes a use only while the count is above zero: once the last use is gone
// the handle is closed and no late caller may revive it.
bool take_use(std::atomic<uint32_t> &users) {
    uint32_t n = users.load();
    while (n != 0) {
        if (users.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

uint32_t fold(const FILETIME &t) { return t.dwLowDateTime ^ t.dwHighDateTime; }

// The calling thread's name in a slot: its id, and above it a hash of its
// creation time, which tells it from a later thread that gets the same id.
// 0 when the time cannot be read: the call then goes unnamed.
uint64_t own_name() {
    thread_local uint64_t name = 0;
    if (name == 0) {
        FILETIME created, exited, kernel, user;
        if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
            name = uint64_t{fold(created)} << 32 | GetCurrentThreadId();
        }
    }
    return name;
}

// True only when the named thread can no longer run: no thread has its id, the
// id now belongs to a thread created at another time, or the thread has ended
// (it is terminated or has returned). Whatever cannot be told counts as live.
bool has_ended(uint64_t name) {
    HANDLE t = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(name));
    if (!t) return GetLastError() == ERROR_INVALID_PARAMETER;
    FILETIME created, exited, kernel, user;
    const bool other = GetThreadTimes(t, &created, &exited, &kernel, &user) &&
                       fold(created) != static_cast<uint32_t>(name >> 32);
    const bool ended = other || WaitForSingleObject(t, 0) == WAIT_OBJECT_0;
    if (!CloseHandle(t)) (void) GetLastError();
    return ended;
}

// Takes a use and names it after the calling thread: a slot index, unnamed,
// or not_entered. The use comes first, so a slot never names an untaken use.
int enter_use(const std::atomic<uint8_t> &valid, std::atomic<uint32_t> &users, zr_named_uses_t &named) {
    if (!valid.load() || !take_use(users)) return not_entered;
    const uint64_t me = own_name();
    if (me == 0) return unnamed;
    for (int i = 0; i < zr_named_uses_t::slots; ++i) {
        uint64_t free_slot = 0;
        if (named.slot[i].compare_exchange_strong(free_slot, me)) return i;
    }
    return unnamed;
}

// Gives back `uses`; once the holder is not valid, also the uses of named
// threads that have ended. True for the caller that dropped the last use and
// must close the handle.
//
// Only a thread that read `valid` as 1 before the close can hold a use. Read
// after the close, a slot names a thread still inside its call, one ended in
// it, or one that has left since (no later caller takes its slot under that
// name); has_ended never takes a live thread for ended, so only the uses of
// ended threads are dropped, each once.
bool drop_uses(const std::atomic<uint8_t> &valid, std::atomic<uint32_t> &users, zr_named_uses_t &named,
               uint32_t uses) {
    if (!valid.load()) {
        for (std::atomic<uint64_t> &s : named.slot) {
            uint64_t name = s.load();
            if (name != 0 && has_ended(name) && s.compare_exchange_strong(name, 0)) ++uses;
        }
    }
    return uses != 0 && users.fetch_sub(uses) == uses;
}

// A use is unnamed before it is given back, so an ended slot is never a
// use already returned.
bool leave_use(const std::atomic<uint8_t> &valid, std::atomic<uint32_t> &users, zr_named_uses_t &named, int slot) {
    if (slot >= 0) named.slot[slot].store(0);
    return drop_uses(valid, users, named, 1);
}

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

int zr_event_t::enter() { return enter_use(valid, users, named); }

void zr_event_t::leave(int slot) {
    if (leave_use(valid, users, named, slot)) close_handle();
}

void zr_event_t::close_handle() {
    HANDLE h = handle.exchange(nullptr);
    if (!CloseHandle(h)) (void) GetLastError();
}

void zr_event_t::set() {
    const int slot = enter();
    if (slot == not_entered) return;
    if (!SetEvent(handle.load())) (void) GetLastError();
    leave(slot);
}

int32_t zr_event_t::wait(DWORD timeout_ms) {
    const int slot = enter();
    if (slot == not_entered) return wait_invalid;
    int32_t rc = map_wait(WaitForSingleObject(handle.load(), timeout_ms));
    if (!valid.load()) {
        pass_on_close();
        rc = wait_invalid;
    }
    leave(slot);
    return rc;
}

void zr_event_t::acquire() {
    const int slot = enter();
    if (slot == not_entered) return;
    if (WaitForSingleObject(handle.load(), INFINITE) == WAIT_FAILED) (void) GetLastError();
    if (!valid.load()) pass_on_close();
    leave(slot);
}

// close sets the event once, which releases a single waiter of an
// automatic-reset event; each woken waiter sets it again for the next one, so
// a lock closed under two waiters releases both.
void zr_event_t::pass_on_close() {
    if (!SetEvent(handle.load())) (void) GetLastError();
}

void zr_event_t::close() {
    const bool first = valid.exchange(0) == 1;
    if (first && !SetEvent(handle.load())) (void) GetLastError();
    // The owner's reference the first time; on every close, the uses of ended threads.
    if (drop_uses(valid, users, named, first ? 1 : 0)) close_handle();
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
    if (ResumeThread(h) != static_cast<DWORD>(-1)) return 0;
    // The thread never ran: end it and leave the holder as after a failed create.
    const uint32_t code = GetLastError();
    valid.store(0);
    users.store(0);
    handle.store(nullptr);
    thread_id = 0;
    if (!TerminateThread(h, 1)) (void) GetLastError();
    if (!CloseHandle(h)) (void) GetLastError();
    return code;
}

int zr_thread_t::enter() { return enter_use(valid, users, named); }

void zr_thread_t::leave(int slot) {
    if (leave_use(valid, users, named, slot)) close_handle();
}

void zr_thread_t::close_handle() {
    HANDLE h = handle.exchange(nullptr);
    if (!CloseHandle(h)) (void) GetLastError();
    stack_reserve = 0;
    creation_flags = 0;
    security_attributes = nullptr;
    thread_id = 0;
    no_terminate = 0;
}

void zr_thread_t::join() {
    const int slot = enter();
    if (slot == not_entered) return;
    if (WaitForSingleObject(handle.load(), INFINITE) == WAIT_FAILED) (void) GetLastError();
    leave(slot);
}

HANDLE zr_thread_t::duplicate() {
    const int slot = enter();
    if (slot == not_entered) return nullptr;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle.load(), GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0)) {
        (void) GetLastError();
        own = nullptr;
    }
    leave(slot);
    return own;
}

void zr_thread_t::terminate() {
    const int slot = enter();
    if (slot == not_entered) return;
    // TerminateThread only starts the end; the uses the thread holds on other
    // holders can be dropped once it has ended, so wait for that.
    HANDLE h = handle.load();
    if (TerminateThread(h, 1)) {
        if (WaitForSingleObject(h, INFINITE) == WAIT_FAILED) (void) GetLastError();
    } else {
        (void) GetLastError();
    }
    leave(slot);
}

void zr_thread_t::close() {
    const bool first = valid.exchange(0) == 1;
    // The owner's reference the first time; on every close, the uses of ended threads.
    if (drop_uses(valid, users, named, first ? 1 : 0)) close_handle();
}
