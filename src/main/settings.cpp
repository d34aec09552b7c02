#include "main/settings.h"

#include "base/format.h"
#include "main/texts.h"
#include "platform/registry.h"

namespace lr {

RegistryText ReadRegistryText(std::string_view registryKey, std::string_view valueName) {
  const platform::RegistryRead read = platform::ReadRegistryValue(registryKey, valueName);
  using Fault = platform::RegistryRead::Fault;
  if (read.fault == Fault::kOpenKey) return {"", Format(texts::kOpenKeyFailed, {read.error})};
  if (read.fault == Fault::kReadValue) return {"", Format(texts::kGetValueFailed, {read.error})};
  if (read.type != platform::kRegSz && read.type != platform::kRegExpandSz) {
    return {"", Format(texts::kGetValueFailed, {texts::kUnexpectedValueType})};
  }
  return {read.text, std::nullopt};
}

namespace {

struct FileValue {
  std::string path;  // empty: not set
  std::optional<std::string> error;
  bool unreadable = false;  // the error is a key or value that cannot be read
};

// "<value>: failed to get registry value: <cause>"
std::string ValueFault(std::string_view value, std::string_view cause) {
  return Format(texts::kTlsValueFault, {value, cause});
}

// The fault of a read that saw no value: none when the key or the value is
// simply missing (TLS off), else the reason the value could not be read.
std::optional<std::string> UnreadableFault(std::string_view value,
                                           const platform::RegistryRead& r) {
  using Fault = platform::RegistryRead::Fault;
  if (r.fault == Fault::kNone || r.notFound) return std::nullopt;
  if (r.fault == Fault::kOpenKey) return Format(texts::kOpenKeyFailed, {r.error});
  return ValueFault(value, r.error);
}

// A path value: REG_SZ as stored, REG_EXPAND_SZ with its references
// expanded. A missing key or value, or an empty one, is not set.
FileValue ReadFileValue(std::string_view value) {
  const platform::RegistryRead r = platform::ReadRegistryValue(texts::kServiceKeyPath, value);
  if (r.fault != platform::RegistryRead::Fault::kNone) {
    if (auto fault = UnreadableFault(value, r)) return {"", std::move(fault), true};
    return {};
  }
  if (r.type == platform::kRegSz) return {r.text, std::nullopt};
  if (r.type == platform::kRegExpandSz) {
    return {platform::ExpandEnvironmentReferences(r.text), std::nullopt};
  }
  return {"", ValueFault(value, texts::kUnexpectedValueType)};
}

}  // namespace

TlsSettingsRead ReadTlsSettings() {
  TlsSettingsRead out;
  const FileValue cert = ReadFileValue(texts::kTlsCertValue);
  if (cert.error) return {{}, cert.error, cert.unreadable};
  const FileValue key = ReadFileValue(texts::kTlsKeyValue);
  if (key.error) return {{}, key.error, key.unreadable};

  const platform::RegistryRead only =
      platform::ReadRegistryValue(texts::kServiceKeyPath, texts::kTlsOnlyValue);
  if (auto fault = UnreadableFault(texts::kTlsOnlyValue, only)) return {{}, std::move(fault), true};
  if (only.fault == platform::RegistryRead::Fault::kNone) {
    if (only.type != platform::kRegDword || !only.dword) {
      return {{}, ValueFault(texts::kTlsOnlyValue, texts::kUnexpectedValueType)};
    }
    if (*only.dword > 1) {
      return {{}, Format(texts::kTlsOnlyNotZeroOrOne, {std::to_string(*only.dword)})};
    }
    out.settings.only = *only.dword == 1;
  }

  if (!cert.path.empty() && key.path.empty()) {
    return {{}, Format(texts::kTlsSetWithout, {texts::kTlsCertValue, texts::kTlsKeyValue})};
  }
  if (cert.path.empty() && !key.path.empty()) {
    return {{}, Format(texts::kTlsSetWithout, {texts::kTlsKeyValue, texts::kTlsCertValue})};
  }
  // Turning plain HTTP away with nothing else to serve would leave the
  // relay deaf: a half-made setting like the ones above.
  if (cert.path.empty() && out.settings.only) return {{}, std::string(texts::kTlsOnlyWithoutFiles)};
  out.settings.certFile = cert.path;
  out.settings.keyFile = key.path;
  return out;
}

ServiceSettings ReadServiceSettings(bool withKey) {
  ServiceSettings s;
  if (withKey) {
    RegistryText key = ReadRegistryText(texts::kServiceKeyPath, texts::kKeyValueName);
    s.key = std::move(key.text);
    s.keyError = std::move(key.error);
  }
  s.tls = ReadTlsSettings();
  return s;
}

}  // namespace lr
