// The process-wide call record, fault injection and null mode of every
// vendor library built here. State is leaked on purpose: launches may still
// arrive from another thread while the process runs its static destructors.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kri/kri_handles.h"
#include "vexa/vexa_trace.h"

// Keeps one process-wide State behind S() and five integer flags, which the C functions below set
// and read. Appended entries go into a numbered queue under recordMu and come out as one JSON
// array. Injected statuses and forced workspace sizes sit in a map by operator name under faultMu,
// where queries and launches look them up. The flags live outside State as plain C integers, so
// access to them goes through atomic builtins. Environment variables can set some of the starting
// values when the library loads, and the setters can change them later.
int32_t vexaTraceNullModeFlag = 0;  // C linkage from the header
int32_t vexaTraceRecordFlag = 0;
int32_t vexaTraceFaultFlag = 0;
int32_t vexaTraceAddressCheckFlag = 1;
int32_t vexaTraceDigestsFlag = 0;

namespace {

// What is forced on one operator. The stage number indexes both arrays directly, so callers turn
// away any other stage before they touch an entry.
struct Fault {
    int32_t status[2] = {0, 0};
    std::string message[2];
    bool forceWorkspace = false;
    uint64_t workspace = 0;

    // Messages do not count: one left beside status 0 does not keep the entry alive.
    bool empty() const { return status[0] == 0 && status[1] == 0 && !forceWorkspace; }
};

struct State {
    std::mutex recordMu;
    std::deque<std::string> entries;
    int64_t nextSeq = 1;
    // Atomic although its setter holds recordMu, because vexaRecordLimit reads it without the
    // lock.
    std::atomic<int64_t> limit{0};  // 0: unbounded

    std::mutex faultMu;
    std::map<std::string, Fault, std::less<>> faults;
    // Lets queries skip the lock while nothing is injected.
    std::atomic<bool> anyFault{false};

    // Queries count executors made and launches those released, each on a
    // line of its own: they run on different threads, on every call.
    alignas(64) std::atomic<int64_t> executorsMade{0};  // also the last id
    alignas(64) std::atomic<int64_t> executorsReleased{0};
};

// Built on the first call, so ReadEnv can use it while the library is still loading, whatever the
// order of static initialisation.
State& S() {
    static State* s = new State;
    return *s;
}

__attribute__((constructor)) void ReadEnv() {
    const char* v = std::getenv("VEXA_NULL_MODE");
    // Only the exact text "1" turns this on. The address check below works the other way round: it
    // starts on, and only "0" turns it off.
    if (v != nullptr && std::strcmp(v, "1") == 0) {
        __atomic_store_n(&vexaTraceNullModeFlag, 1, __ATOMIC_RELAXED);
    }
    v = std::getenv("VEXA_RECORD");
    if (v != nullptr && std::strcmp(v, "1") == 0) {
        __atomic_store_n(&vexaTraceRecordFlag, 1, __ATOMIC_RELAXED);
    }
    v = std::getenv("VEXA_CHECK_ADDRESSES");
    if (v != nullptr && std::strcmp(v, "0") == 0) {
        __atomic_store_n(&vexaTraceAddressCheckFlag, 0, __ATOMIC_RELAXED);
    }
    v = std::getenv("VEXA_RECORD_LIMIT");
    if (v != nullptr && *v != '\0') {
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        // The whole text has to be a positive number: "100" sets the limit, while "100x", "0" and
        // "-5" leave the record unbounded.
        if (*end == '\0' && n > 0)
            S().limit.store(n, std::memory_order_relaxed);
    }
}

// Caller holds faultMu.
void DropIfEmpty(State& s, std::map<std::string, Fault, std::less<>>::iterator it) {
    if (it->second.empty()) {
        s.faults.erase(it);
    }
    // Worked out from the map even if nothing was erased, so the first fault added raises both
    // flags and the last one dropped lowers them.
    s.anyFault.store(!s.faults.empty(), std::memory_order_release);
    __atomic_store_n(&vexaTraceFaultFlag, s.faults.empty() ? 0 : 1, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

// Joins the stored entries with commas; an empty record gives just the two brackets. The text
// comes from malloc, belongs to the caller and goes back through vexaTraceFree. Null means that
// the allocation failed.
char* vexaTraceJson(void) {
    State& s = S();
    std::string out = "[";
    {
        std::lock_guard<std::mutex> lock(s.recordMu);
        for (size_t i = 0; i < s.entries.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            out += s.entries[i];
        }
    }
    out += "\n]";
    char* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text != nullptr) {
        std::memcpy(text, out.c_str(), out.size() + 1);
    }
    return text;
}

void vexaTraceFree(char* text) {
    std::free(text);
}

// Numbering is not reset: after entries 1 to 3 and a clear, the next entry is number 4.
void vexaTraceClear(void) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.recordMu);
    s.entries.clear();
}

int64_t vexaTraceCount(void) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.recordMu);
    return static_cast<int64_t>(s.entries.size());
}

void vexaSetRecord(int32_t on) {
    __atomic_store_n(&vexaTraceRecordFlag, on != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

int32_t vexaRecordEnabled(void) {
    return __atomic_load_n(&vexaTraceRecordFlag, __ATOMIC_RELAXED);
}

// Zero or a negative number lifts the limit. A lower limit drops the oldest entries at once: with
// 5 entries, a limit of 3 removes two.
void vexaSetRecordLimit(int64_t maxEntries) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.recordMu);
    s.limit.store(maxEntries > 0 ? maxEntries : 0, std::memory_order_relaxed);
    while (maxEntries > 0 && static_cast<int64_t>(s.entries.size()) > maxEntries)
        s.entries.pop_front();
}

int64_t vexaRecordLimit(void) {
    return S().limit.load(std::memory_order_relaxed);
}

// Takes the inside of a JSON object without its braces; it must not be null. Returns the entry's
// number, or 0 while recording is off, which cannot be confused with an entry because numbers
// start at 1.
int64_t vexaTraceAppend(const char* fields) {
    if (vexaRecordEnabled() == 0)
        return 0;
    State& s = S();
    std::string entry;
    // The text around the fields takes 11 characters, which leaves 13 for the digits of the
    // number.
    entry.reserve(std::strlen(fields) + 24);
    std::lock_guard<std::mutex> lock(s.recordMu);
    // Taken under the same lock as the push, so the order of the queue and of the numbers agree.
    int64_t seq = s.nextSeq++;
    entry += "{\"seq\": ";
    entry += std::to_string(seq);
    entry += ", ";
    entry += fields;
    entry += "}";
    s.entries.push_back(std::move(entry));
    const int64_t limit = s.limit.load(std::memory_order_relaxed);
    if (limit > 0 && static_cast<int64_t>(s.entries.size()) > limit)
        s.entries.pop_front();
    return seq;
}

void vexaInjectFault(const char* op, int32_t stage, int32_t status, const char* message) {
    if (op == nullptr || (stage != VEXA_STAGE_QUERY && stage != VEXA_STAGE_LAUNCH)) {
        return;
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.faultMu);
    // An existing entry is kept, so the other stage and a forced workspace survive. Status 0
    // withdraws the fault of this stage, and DropIfEmpty then removes the entry if nothing else is
    // left in it.
    auto it = s.faults.try_emplace(op).first;
    it->second.status[stage] = status;
    it->second.message[stage] = message != nullptr ? message : "";
    DropIfEmpty(s, it);
}

void vexaSetWorkspaceSize(const char* op, uint64_t bytes) {
    if (op == nullptr) {
        return;
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.faultMu);
    auto it = s.faults.try_emplace(op).first;
    // A separate flag, so that a forced size of 0 bytes differs from no forced size. Once set, it
    // stays until vexaClearFaults.
    it->second.forceWorkspace = true;
    it->second.workspace = bytes;
    DropIfEmpty(s, it);
}

void vexaClearFaults(void) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.faultMu);
    s.faults.clear();
    s.anyFault.store(false, std::memory_order_release);
    __atomic_store_n(&vexaTraceFaultFlag, 0, __ATOMIC_RELEASE);
}

int32_t vexaTraceFault(const char* op, int32_t stage) {
    State& s = S();
    if (!s.anyFault.load(std::memory_order_acquire) || op == nullptr ||
        (stage != VEXA_STAGE_QUERY && stage != VEXA_STAGE_LAUNCH)) {
        return 0;
    }
    int32_t status = 0;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(s.faultMu);
        auto it = s.faults.find(std::string_view(op));
        if (it == s.faults.end() || it->second.status[stage] == 0) {
            return 0;
        }
        status = it->second.status[stage];
        // Copied out so that the error message is set after the lock is released.
        message = it->second.message[stage];
    }
    kriSetRecentErrMsg(message.c_str());
    return status;
}

int32_t vexaTraceForcedWorkspace(const char* op, uint64_t* bytes) {
    State& s = S();
    if (!s.anyFault.load(std::memory_order_acquire) || op == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s.faultMu);
    auto it = s.faults.find(std::string_view(op));
    if (it == s.faults.end() || !it->second.forceWorkspace) {
        return 0;
    }
    if (bytes != nullptr) {
        *bytes = it->second.workspace;
    }
    return 1;
}

void vexaSetNullMode(int32_t on) {
    __atomic_store_n(&vexaTraceNullModeFlag, on != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

int32_t vexaNullMode(void) {
    return __atomic_load_n(&vexaTraceNullModeFlag, __ATOMIC_RELAXED);
}

void vexaSetLaunchDigests(int32_t on) {
    __atomic_store_n(&vexaTraceDigestsFlag, on != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

int32_t vexaLaunchDigests(void) {
    return __atomic_load_n(&vexaTraceDigestsFlag, __ATOMIC_RELAXED);
}

void vexaSetAddressCheck(int32_t on) {
    __atomic_store_n(&vexaTraceAddressCheckFlag, on != 0 ? 1 : 0, __ATOMIC_RELAXED);
}

int32_t vexaAddressCheck(void) {
    return __atomic_load_n(&vexaTraceAddressCheckFlag, __ATOMIC_RELAXED);
}

int64_t vexaLiveExecutors(void) {
    State& s = S();
    // Read before the made count. An executor is made before it is released, so the later read
    // sees at least the creations behind these releases; the other order could give a negative
    // result.
    const int64_t released = s.executorsReleased.load(std::memory_order_acquire);
    return s.executorsMade.load(std::memory_order_acquire) - released;
}

// Returns the new count as the executor's id, so ids start at 1.
int64_t vexaTraceExecutorCreated(void) {
    return S().executorsMade.fetch_add(1, std::memory_order_relaxed) + 1;
}

void vexaTraceExecutorReleased(void) {
    S().executorsReleased.fetch_add(1, std::memory_order_release);
}

}  // extern "C"
