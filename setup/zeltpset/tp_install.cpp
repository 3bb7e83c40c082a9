/*
 * Writes a TP's definition into the registry and, for a TP that runs as a service, creates the
 * service. value_rows turns a request into a table of values, tp_write_registry picks the rows
 * that apply, and tp_write_value stores them one at a time under HKEY_LOCAL_MACHINE. Writing stops
 * at the first failure or when the user cancels, and values already written stay. The session
 * carries the overwrite question's state across the calls. The service, when wanted, is created by
 * the caller before the registry is written.
 */
#include "setup/zeltpset/tp_install.h"

#include <charconv>

#include "setup/zeltpset/tp_strings.h"
#include "win_svc.h"
#include "win_text.h"
#include "zel_cursor.h"

namespace {

// The order matters: tp_write_registry writes the run from ROW_LINKAGE or ROW_SERVICE_TYPE up to
// ROW_PARAMETERS in one loop, while the rows after it are written only under conditions. A row
// placed just before ROW_PARAMETERS would be written every time.
enum tp_row_index { ROW_LINKAGE, ROW_SERVICE_TYPE, ROW_SECURITY, ROW_VERIFIED, ROW_TIMEOUT, ROW_PARAMETERS,
                    ROW_LOCAL_LU, ROW_USER, ROW_PATH_NAME, ROW_COUNT };

std::vector<uint8_t> text_with_zero(const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A REG_DWORD's data: the 32-bit number in the registry's byte order.
std::vector<uint8_t> dword_data(uint32_t v) {
    std::vector<uint8_t> data(4);
    zel::byte_writer(data.data(), data.size()).put_u32_le(v);
    return data;
}

// "-1" gives all bits set; digits give their number.
uint32_t timeout_value(const std::string& text) {
    // Starts at 0 because from_chars leaves n alone when the text holds no number. "5000" gives
    // 5000, and -1 converted to uint32_t gives 0xFFFFFFFF.
    long long n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return static_cast<uint32_t>(n);
}

std::vector<tp_value_row> value_rows(const tp_install_request& r) {
    std::vector<tp_value_row> rows(ROW_COUNT);
    // A REG_MULTI_SZ ends each string with a zero and the list with another, hence two zeros after
    // the single name.
    rows[ROW_LINKAGE] = {"Linkage", "OtherDependencies", REG_MULTI_SZ, {'S', 'n', 'a', 'B', 'a', 's', 'e', 0, 0}};
    // 6 is stored only when the TP is neither a service nor queued; the other combinations store
    // 5.
    rows[ROW_SERVICE_TYPE] = {"Parameters", "SNAServiceType", REG_DWORD, dword_data(!r.service && !r.queued ? 6 : 5)};
    rows[ROW_SECURITY] = {"Parameters", "ConversationSecurity", REG_SZ, text_with_zero(r.security ? "yes" : "no")};
    rows[ROW_VERIFIED] = {"Parameters", "AlreadyVerified", REG_SZ, text_with_zero(r.already_verified ? "yes" : "no")};
    rows[ROW_TIMEOUT] = {"Parameters", "Timeout", REG_DWORD, dword_data(timeout_value(r.timeout))};
    rows[ROW_PARAMETERS] = {"Parameters", "Parameters", REG_SZ, text_with_zero(r.parameters)};
    rows[ROW_LOCAL_LU] = {"Parameters", "LocalLU", REG_SZ, text_with_zero(r.lu_alias)};
    // A template: tp_write_registry fills in the name and data for each user.
    rows[ROW_USER] = {"Parameters", "", REG_SZ, {}};
    rows[ROW_PATH_NAME] = {"Parameters", "PathName", REG_SZ, text_with_zero(r.program_path)};
    return rows;
}

}  // namespace

bool tp_is_setting_name(const std::string& name) {
    for (const tp_value_row& row : value_rows(tp_install_request{}))
        if (row.subkey == "Parameters" && !row.value_name.empty() && lstrcmpiA(row.value_name.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

int tp_create_service(HWND owner, const std::string& tp_name, const std::string& program_path) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        tp_show_error(owner, TP_TEXT_NO_SCM);
        return 1;
    }
    SC_LOCK lock = LockServiceDatabase(manager);
    if (!lock) {
        tp_show_error(owner, TP_TEXT_NO_LOCK);
        // Closing after a failure already shown.
        (void)CloseServiceHandle(manager);
        return 1;
    }
    SC_HANDLE service = CreateServiceA(manager, tp_name.c_str(), tp_name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       program_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service) {
        // Closing handles once the service exists: nothing is left to do when that fails.
        (void)CloseServiceHandle(service);
        (void)UnlockServiceDatabase(lock);
        (void)CloseServiceHandle(manager);
        return 0;
    }
    // The error is read before the unlock and close calls below, which could replace it.
    switch (const DWORD error = GetLastError()) {
        case ERROR_INVALID_PARAMETER: tp_show_error(owner, TP_TEXT_NO_COMMAND_LINE); break;
        case ERROR_INVALID_NAME: tp_show_error(owner, TP_TEXT_NO_TP_NAME); break;
        case ERROR_SERVICE_EXISTS: tp_show_error(owner, TP_TEXT_ALREADY_INSTALLED); break;
        default: tp_show_error_number(owner, error); break;
    }
    // Closing after a failure already shown.
    (void)UnlockServiceDatabase(lock);
    (void)CloseServiceHandle(manager);
    return 1;
}

int tp_write_value(tp_session& session, const std::string& base_key, const tp_value_row& row) {
    const std::string path = base_key + "\\" + row.subkey;
    HKEY key{};
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, &disposition) != ERROR_SUCCESS) {
        tp_show_error(session.owner, TP_TEXT_OPEN_KEY);
        return 1;
    }
    // first_key is cleared only once a key was new or the user agreed, so the rest of the values
    // follow without the question. After Cancel it stays set and the next attempt asks again.
    if (session.first_key && disposition == REG_OPENED_EXISTING_KEY &&
        MessageBoxA(session.owner, tp_load_string(TP_TEXT_OVERWRITE), tp_load_string(TP_TEXT_EXISTS_CAPTION),
                    MB_OKCANCEL | MB_ICONQUESTION) == IDCANCEL) {
        // The user cancelled; the key was only read.
        (void)RegCloseKey(key);
        return 1;
    }
    session.first_key = false;
    const LONG rc = RegSetValueExA(key, row.value_name.c_str(), 0, row.type, row.data.data(),
                                   static_cast<DWORD>(row.data.size()));
    // The value's own result is what counts.
    (void)RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        tp_show_error(session.owner, TP_TEXT_SET_VALUE);
        return 1;
    }
    return 0;
}

int tp_write_registry(tp_session& session, const tp_install_request& r) {
    std::vector<tp_value_row> rows = value_rows(r);
    // For a TP named PAY the base is SYSTEM\CurrentControlSet\Services\PAY as a service and
    // SYSTEM\CurrentControlSet\Services\SnaBase\Parameters\TPs\PAY otherwise; each row adds its
    // subkey.
    const std::string base =
        std::string(tp_load_string(r.service ? TP_TEXT_SERVICE_BASE : TP_TEXT_TP_BASE)) + r.tp_name;
    for (int i = r.service ? ROW_LINKAGE : ROW_SERVICE_TYPE; i <= ROW_PARAMETERS; ++i)
        if (tp_write_value(session, base, rows[i])) return 1;
    // A service finds its program through the service's executable path.
    if (!r.service && tp_write_value(session, base, rows[ROW_PATH_NAME])) return 1;
    if (!r.lu_alias.empty() && tp_write_value(session, base, rows[ROW_LOCAL_LU])) return 1;
    if (r.security && r.users) {
        for (const tp_user& user : *r.users) {
            // One row serves all users in turn, so both its name and its data must be set on each
            // pass; otherwise a user without a password would be stored with the one before.
            tp_value_row& row = rows[ROW_USER];
            row.value_name = user.name;
            // The password's characters alone, as the SNA server reads them.
            if (user.password)
                row.data.assign(user.password->begin(), user.password->end());
            else
                row.data.clear();
            if (tp_write_value(session, base, row)) return 1;
        }
    }
    return 0;
}
