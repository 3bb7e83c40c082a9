// DDE client calls on Linux: see include/win_dde.h.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/win32/names.h"
#include "platform/win32/progman.h"
#include "win_dde.h"
#include "zel_test_hooks.h"

// Emulates the client side of DDE inside the process, with Program Manager as the one server it
// will talk to. DdeInitializeA opens an instance, and the string handles, conversations and data
// handles made after that are heap objects recorded in that instance's sets. A transaction takes
// the execute text from a raw buffer or a data handle and passes it to progman::execute with the
// folder stored at connect time. Calls share one table of instances under g_lock, and failures
// they record wait in the instance for DdeGetLastError. DdeUninitialize frees whatever the
// instance still holds.
struct dde_string {
    DWORD instance;
    std::string text;
};

struct dde_conversation {
    DWORD instance;
    std::string server_folder;
};

struct dde_data {
    DWORD instance;
    std::string bytes;
    bool app_owned;
};

namespace {

constexpr std::string_view kProgramManager = "PROGMAN";

// The sets own their handles and also validate them: a handle is accepted only while it is in the
// set of its instance.
struct instance_state {
    UINT last_error = DMLERR_NO_ERROR;
    std::set<HSZ> strings;
    std::set<HCONV> conversations;
    unsigned executes = 0;     // execute transactions so far, for "execute:N"
    std::set<HDDEDATA> data;   // handles not yet given to a transaction or freed
};

std::mutex g_lock;
std::map<DWORD, instance_state> g_instances;
DWORD g_next_instance = 1;

// Compares whole items of a comma-separated list. With "execute:2,connect" the first pass compares
// "execute:2", drops ten characters and leaves "connect", so "execute:1" never matches
// "execute:10".
bool injected(std::string_view what) {
    const char* list = ZEL_TEST_HOOK("ZEL_DDE_FAIL");
    if (!list) return false;
    std::string_view all(list);
    while (!all.empty()) {
        const std::size_t comma = all.find(',');
        if (all.substr(0, comma) == what) return true;
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return false;
}

using win32::same_name;

// Call with g_lock held. The pointer stays good until the instance is erased, as map entries do
// not move when others are added.
instance_state* find(DWORD instance) {
    auto it = g_instances.find(instance);
    return it == g_instances.end() ? nullptr : &it->second;
}

}  // namespace

UINT DdeInitializeA(DWORD* instance, PFNCALLBACK, DWORD, DWORD) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!instance) return DMLERR_INVALIDPARAMETER;
    if (injected("initialize")) return DMLERR_SYS_ERROR;
    *instance = g_next_instance++;
    // Indexing creates the empty state; without it find() would reject the new id.
    g_instances[*instance];
    return DMLERR_NO_ERROR;
}

HSZ DdeCreateStringHandleA(DWORD instance, const char* text, int) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    if (!st) return nullptr;
    if (!text || injected("string-handle")) {
        st->last_error = text ? DMLERR_SYS_ERROR : DMLERR_INVALIDPARAMETER;
        return nullptr;
    }
    HSZ h = new dde_string{instance, text};
    st->strings.insert(h);
    return h;
}

HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, CONVCONTEXT*) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    if (!st) return nullptr;
    const std::string folder = progman::server_folder();
    // Membership is tested before the texts are read, so an unknown or null handle ends the test
    // without being dereferenced.
    if (!st->strings.contains(service) || !st->strings.contains(topic) || !same_name(service->text, kProgramManager) ||
        !same_name(topic->text, kProgramManager) || folder.empty() || injected("connect")) {
        st->last_error = DMLERR_NO_CONV_ESTABLISHED;
        return nullptr;
    }
    HCONV h = new dde_conversation{instance, folder};
    st->conversations.insert(h);
    return h;
}

HDDEDATA DdeCreateDataHandle(DWORD instance, const unsigned char* source, DWORD length, DWORD offset, HSZ,
                             UINT, UINT commands) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    if (!st) return nullptr;
    std::string bytes;
    if (source) bytes.assign(reinterpret_cast<const char*>(source) + offset, length);
    // An app-owned handle survives transactions and can be sent again; here it lasts until
    // DdeUninitialize.
    HDDEDATA h = new dde_data{instance, std::move(bytes), (commands & HDATA_APPOWNED) != 0};
    st->data.insert(h);
    return h;
}

HDDEDATA DdeClientTransaction(const unsigned char* data, DWORD data_length, HCONV conversation, HSZ, UINT,
                              UINT type, DWORD, DWORD* result) {
    std::unique_lock<std::mutex> guard(g_lock);
    if (result) *result = 0;
    instance_state* st = conversation ? find(conversation->instance) : nullptr;
    if (!st || !st->conversations.contains(conversation)) return nullptr;
    std::string text;
    // A length of -1 marks data as a data handle in disguise, not a pointer to bytes.
    if (data_length == static_cast<DWORD>(-1)) {
        auto handle = reinterpret_cast<HDDEDATA>(const_cast<unsigned char*>(data));
        if (!st->data.contains(handle)) {
            st->last_error = DMLERR_INVALIDPARAMETER;
            return nullptr;
        }
        text = handle->bytes;
        if (!handle->app_owned) {   // the transaction owns it now
            // This happens before the type check, so even a transaction refused as not
            // XTYP_EXECUTE uses up the handle.
            st->data.erase(handle);
            delete handle;
        }
    } else if (data) {
        text.assign(reinterpret_cast<const char*>(data), data_length);
    }
    if (type != XTYP_EXECUTE) {
        st->last_error = DMLERR_NOTPROCESSED;
        return nullptr;
    }
    // The execute text ends at its terminating zero.
    text = text.substr(0, text.find('\0'));
    // The count rises whether or not a failure is asked for, and starts at 1 for each instance:
    // "execute:2" fails only the second execute.
    const bool fail = injected("execute:" + std::to_string(++st->executes));
    const std::string folder = conversation->server_folder;
    // The command runs without g_lock, so other DDE calls need not wait for it.
    guard.unlock();
    const bool done = !fail && progman::execute(folder, text);
    guard.lock();
    if (!done) {
        st = find(conversation->instance);
        if (st) st->last_error = DMLERR_NOTPROCESSED;
        return nullptr;
    }
    if (result) *result = 1;
    // This value is in no data set, so it must be tested only for null and never dereferenced.
    return reinterpret_cast<HDDEDATA>(1);   // XTYP_EXECUTE answers TRUE, not data
}

UINT DdeGetLastError(DWORD instance) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    if (!st) return DMLERR_DLL_NOT_INITIALIZED;
    const UINT e = st->last_error;
    // Reading clears the error, so a second call in a row returns DMLERR_NO_ERROR.
    st->last_error = DMLERR_NO_ERROR;
    return e;
}

BOOL DdeDisconnect(HCONV conversation) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = conversation ? find(conversation->instance) : nullptr;
    if (!st || st->conversations.erase(conversation) == 0) return 0;
    delete conversation;
    return 1;
}

BOOL DdeFreeStringHandle(DWORD instance, HSZ text) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    // Erasing first makes a second free of the same handle return 0 instead of deleting twice.
    if (!st || st->strings.erase(text) == 0) return 0;
    delete text;
    return 1;
}

BOOL DdeUninitialize(DWORD instance) {
    std::lock_guard<std::mutex> guard(g_lock);
    instance_state* st = find(instance);
    if (!st) return 0;
    for (HCONV c : st->conversations) delete c;
    for (HSZ s : st->strings) delete s;
    for (HDDEDATA d : st->data) delete d;
    g_instances.erase(instance);
    // An injected failure changes only the answer; the instance is already gone.
    return injected("uninitialize") ? 0 : 1;
}
