/*
 * Reads and writes registry values under HKEY_LOCAL_MACHINE and expands environment references,
 * taking UTF-8 from callers and converting it for the wide system calls. A read reports its
 * outcome inside a RegistryRead; the storing and event source functions return an empty optional
 * on success and the system's error text on failure. Text is stored through the raw byte function,
 * which restricts the key before it writes the value. Calls share no state, and a key opened here
 * is closed by its ScopedKey on every way out.
 */
#include <windows.h>
// sddl.h needs windows.h first
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/windows/win_util.h"

namespace lr::platform {
namespace {

// Full control for SYSTEM and the Administrators group, inherited by
// subkeys, and nothing inherited from the parent (P): the service's own key
// would otherwise let every local user read it.
constexpr wchar_t kProtectedKeySddl[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// The text of REG_SZ / REG_EXPAND_SZ data, up to its first NUL.
std::string TextOf(const std::vector<BYTE>& data, DWORD size) {
  const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
  // The size is in bytes and the stored text need not end in a NUL, so the view is bounded by
  // size. Six bytes holding "ab" and a NUL give three characters, cut to two below; with no NUL,
  // find gives npos and the whole view stays.
  std::wstring_view text(chars, size / sizeof(wchar_t));
  text = text.substr(0, text.find(L'\0'));
  return win::WideToUtf8(text);
}

}  // namespace

RegistryRead ReadRegistryValue(std::string_view keyPath, std::string_view valueName) {
  RegistryRead r;
  win::ScopedKey key;
  const std::wstring path = win::Utf8ToWide(keyPath);
  if (const LONG err =
          ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.receive());
      err != ERROR_SUCCESS) {
    r.fault = RegistryRead::Fault::kOpenKey;
    r.error = win::ErrorText(static_cast<DWORD>(err));
    // Lets the caller tell an absent key from one that exists but cannot be opened, such as when
    // access is denied.
    r.notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return r;
  }

  const std::wstring name = win::Utf8ToWide(valueName);
  std::vector<BYTE> data(256);
  DWORD type = 0;
  while (true) {
    // RegQueryValueExW takes the capacity here and overwrites it with the value's byte count, so
    // it is set afresh on each pass.
    DWORD size = static_cast<DWORD>(data.size());
    const LONG err =
        ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
    if (err == ERROR_MORE_DATA) {
      // The value may have grown between two reads; ask again with its size.
      data.resize(std::max<size_t>(size, data.size() * 2));
      continue;
    }
    if (err != ERROR_SUCCESS) {
      r.fault = RegistryRead::Fault::kReadValue;
      r.error = win::ErrorText(static_cast<DWORD>(err));
      r.notFound = err == ERROR_FILE_NOT_FOUND;
      return r;
    }
    r.type = type;
    // Only the first size bytes belong to the value; the rest of the buffer is spare room. The raw
    // bytes are kept for every type, and text or dword is filled in addition.
    r.data.assign(reinterpret_cast<const char*>(data.data()), size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) r.text = TextOf(data, size);
    // The registry does not enforce a length for REG_DWORD, so a value of another size is left as
    // raw data only.
    if (type == REG_DWORD && size == sizeof(DWORD)) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      r.dword = v;
    }
    return r;
  }
}

std::string ExpandEnvironmentReferences(std::string_view text) {
  const std::wstring in = win::Utf8ToWide(text);
  // The 64 extra characters often spare a second call. If a 3-character input expands to 100
  // characters, the buffer of 67 is too small, n comes back as 101, and the next pass fits and is
  // cut to 100.
  std::wstring out(in.size() + 64, L'\0');
  while (true) {
    const DWORD n =
        ::ExpandEnvironmentStringsW(in.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return std::string(text);  // the system refused: used as written
    if (n <= out.size()) {
      out.resize(n - 1);  // n counts the closing NUL
      return win::WideToUtf8(out);
    }
    out.resize(n);
  }
}

// The data is written exactly as given, so for string types the caller must include the closing
// NUL. A failure at any step returns before the value is written.
std::optional<std::string> StoreProtectedRegistryValue(std::string_view keyPath,
                                                       std::string_view valueName, uint32_t type,
                                                       std::string_view data) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedKeySddl, SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    return win::ErrorText(::GetLastError());
  }
  // The conversion allocates the descriptor with LocalAlloc. It must stay alive until
  // RegSetKeySecurity is done, since sa only points to it.
  struct LocalFreer {
    PSECURITY_DESCRIPTOR p;
    ~LocalFreer() { ::LocalFree(p); }
  } freeSd{sd};

  // These attributes take effect only if the call below creates the key; an existing one ignores
  // them.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  win::ScopedKey key;
  const std::wstring path = win::Utf8ToWide(keyPath);
  if (const LONG err =
          ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, &sa, key.receive(), nullptr);
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }

  // A key that already existed (the service control manager creates it)
  // keeps its old DACL unless it is replaced here, before the value exists.
  // RegSetKeySecurity sets exactly this descriptor on the key, its
  // protection flag included (Wine's SetSecurityInfo drops that flag).
  if (const LONG err = ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd);
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }

  const std::wstring name = win::Utf8ToWide(valueName);
  if (const LONG err = ::RegSetValueExW(key.get(), name.c_str(), 0, type,
                                        reinterpret_cast<const BYTE*>(data.data()),
                                        static_cast<DWORD>(data.size()));
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }
  return std::nullopt;
}

std::optional<std::string> StoreProtectedRegistryText(std::string_view keyPath,
                                                      std::string_view valueName,
                                                      std::string_view text) {
  const std::wstring wide = win::Utf8ToWide(text);
  // The length counts the closing NUL, which string values should carry: "ab" becomes three
  // characters, six bytes. The view points into wide, which therefore has to outlive the call.
  const std::string_view bytes(reinterpret_cast<const char*>(wide.c_str()),
                               (wide.size() + 1) * sizeof(wchar_t));
  return StoreProtectedRegistryValue(keyPath, valueName, REG_SZ, bytes);
}

namespace {

std::wstring EventSourceKey(std::string_view source) {
  return win::Utf8ToWide(kEventSourcesKey) + L"\\" + win::Utf8ToWide(source);
}

}  // namespace

// Creates the source's key or opens the existing one and overwrites both values, so registering
// again updates the entry.
std::optional<std::string> RegisterEventLogSource(std::string_view source,
                                                  std::string_view messageFile) {
  win::ScopedKey key;
  const std::wstring path = EventSourceKey(source);
  if (const LONG err =
          ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, key.receive(), nullptr);
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }
  const std::wstring file = win::Utf8ToWide(messageFile);
  // The size is in bytes and includes the NUL. The type REG_EXPAND_SZ lets the path hold
  // references such as %SystemRoot%.
  const DWORD fileBytes = static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t));
  if (const LONG err = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                        reinterpret_cast<const BYTE*>(file.c_str()), fileBytes);
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  if (const LONG err = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&types), sizeof types);
      err != ERROR_SUCCESS) {
    return win::ErrorText(static_cast<DWORD>(err));
  }
  return std::nullopt;
}

// A source that is already gone counts as removed, so this can be repeated. RegDeleteKeyW refuses
// a key that has subkeys, and that error is returned.
std::optional<std::string> RemoveEventLogSource(std::string_view source) {
  const std::wstring path = EventSourceKey(source);
  const LONG err = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) return std::nullopt;
  return win::ErrorText(static_cast<DWORD>(err));
}

}  // namespace lr::platform
