/*
 * Answers questions about the machine from Win32 calls, the registry and, for the time zone, ICU.
 * The facts object holds no data of its own, so one shared const instance serves every caller and
 * the system is asked again on each call; only the ICU function pointer is kept. A fact that
 * cannot be had comes back as an empty optional or an error code. System text arrives as UTF-16
 * and goes through narrow_strict where a malformed value should count as no answer, or through
 * narrow where it is still worth showing.
 */
#include "platform/system_facts.h"

// winsock2.h must come before windows.h, and both before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "platform/facts_text.h"
#include "platform/win32/wide.h"

namespace quarvel::platform {
namespace {

using win32::narrow;
using win32::narrow_strict;

// Asks for the value's type and size first and for its data second, and gives none for a missing
// key, a missing value or a type that is not text. The extra flags are added to the read access,
// which lets a caller choose a registry view.
std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, const wchar_t* value,
                                          REGSAM extra = 0) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key, 0, KEY_READ | extra, &h) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::wstring> out;
  if (RegQueryValueExW(h, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The size is in bytes, terminator included if one was stored. For "19045" with its terminator
    // it is 12, so the buffer gets 12 / 2 + 1 = 7 units, is cut to 6 after the read, and loses the
    // final NUL to leave 5.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      // The second call has rewritten size with the bytes really delivered. Registry strings may
      // be stored with no terminator or with several, so trailing NULs are stripped instead of
      // assuming exactly one.
      buf.resize(size / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      out = buf;
    }
  }
  // Every path after a successful open reaches this close, which is why the failures above fall
  // through instead of returning.
  RegCloseKey(h);
  return out;
}

constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class Win32SystemFacts final : public SystemFacts {
 public:
  std::string os_name() const override { return "Windows"; }
  std::string platform() const override { return "windows"; }
  std::string target_arch() const override { return compiled_target_arch(); }

  std::string cpu_arch() const override {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    return cpu_arch_from_windows(si.wProcessorArchitecture);
  }

  std::string os_type() const override { return "windows"; }
  std::string family() const override { return "windows"; }
  std::string end_of_line() const override { return "\r\n"; }

  // GetVersionEx answers what the program's manifest claims to support; the kernel's own call
  // answers the real version. It is looked up at run time: the cross tools link no ntdll.
  std::optional<std::string> os_version() const override {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // The module is already mapped into the process and this call adds no reference to it, so
    // there is nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return std::nullopt;
    auto get = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    // The call reads this field to learn which structure it was given, so it must be set
    // beforehand. A result of zero is success.
    info.dwOSVersionInfoSize = sizeof info;
    if (!get || get(&info) != 0) return std::nullopt;
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  }

  std::optional<std::string> host_name() const override {
    DWORD size = 0;
    // This call is expected to fail: with no buffer it only stores the needed length, terminator
    // included, in size.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size))
      return std::nullopt;
    // The buffer was sized with room for the terminator, so it is cut at the first NUL to keep
    // that out of the result.
    buf.resize(std::wstring_view(buf.c_str()).size());
    return narrow_strict(buf);
  }

  std::optional<std::string> long_os_version() const override {
    auto product = registry_text(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ProductName");
    if (!product) return std::nullopt;
    auto build = registry_text(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CurrentBuildNumber");
    // The build number is optional: if it is missing or malformed, the product name is still
    // passed on without it. The string must outlive the view made from it below, hence the named
    // variable.
    std::optional<std::string> build_text = build ? narrow_strict(*build) : std::nullopt;
    return windows_long_version(
        narrow(*product), build_text ? std::optional<std::string_view>(*build_text) : std::nullopt);
  }

  std::optional<std::string> ui_locale() const override {
    ULONG count = 0, size = 0;
    // With a null buffer the call succeeds and reports the length needed for the whole list, in
    // characters.
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size))
      return std::nullopt;
    std::wstring buf(size, L'\0');
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size))
      return std::nullopt;
    // The buffer holds names in order of preference, each ended by a NUL, with one more NUL
    // closing the list. For "de-DE", "en-US" that is 5 + 1 + 5 + 1 + 1 = 13 units; the first pass
    // finds end = 5 and returns "de-DE". Empty pieces and names that do not convert are passed
    // over.
    std::size_t start = 0;
    while (start < buf.size()) {
      std::size_t end = buf.find(L'\0', start);
      if (end == std::wstring::npos) end = buf.size();
      if (end > start) {
        if (auto name = narrow_strict(std::wstring_view(buf).substr(start, end - start)))
          return name;
      }
      start = end + 1;
    }
    return std::nullopt;
  }

  // The IANA name through the ICU that Windows 10 and later ship as icu.dll, which maps the
  // user's Windows zone. Loaded at run time: the cross tools ship no import library for it, and
  // a system without it (older Windows, Wine) then answers the default zone.
  std::optional<std::string> time_zone() const override {
    DYNAMIC_TIME_ZONE_INFORMATION tz{};
    if (GetDynamicTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID ||
        tz.TimeZoneKeyName[0] == L'\0')
      return std::nullopt;
    // int32_t ucal_getTimeZoneIDForWindowsID(const UChar* winid, int32_t len,
    //     const char* region, UChar* id, int32_t capacity, UErrorCode* status)
    using WindowsIdToIana = std::int32_t(__cdecl*)(const wchar_t*, std::int32_t, const char*,
                                                   wchar_t*, std::int32_t, int*);
    // The lookup runs once, on first use, and its outcome is kept even when it is null. The
    // library is deliberately left loaded, since the pointer would dangle if it were freed.
    static const WindowsIdToIana convert = [] {
      HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      return icu ? reinterpret_cast<WindowsIdToIana>(reinterpret_cast<void*>(
                       GetProcAddress(icu, "ucal_getTimeZoneIDForWindowsID")))
                 : nullptr;
    }();
    if (convert == nullptr) return std::nullopt;
    wchar_t id[128];
    int status = 0;  // U_ZERO_ERROR; values above zero are failures
    // A length of -1 tells ICU that the zone name is NUL-terminated; the null region asks for the
    // zone's default mapping.
    std::int32_t len = convert(tz.TimeZoneKeyName, -1, nullptr, id, 128, &status);
    // Negative status values are warnings and pass. One of them reports a result that fills the
    // buffer exactly and so has no terminator, which is why the text is taken by length and not up
    // to a NUL.
    if (status > 0 || len <= 0 || len > 128) return std::nullopt;
    return narrow_strict(std::wstring_view(id, static_cast<std::size_t>(len)));
  }

  std::expected<std::string, std::error_code> machine_id() const override {
    // The flag selects the 64-bit view of the registry, so a 32-bit build reads the same value as
    // a 64-bit one instead of being redirected.
    auto guid = registry_text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                              L"MachineGuid", KEY_WOW64_64KEY);
    if (!guid) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // Blanks are trimmed from both ends. A value made only of blanks yields an empty string, not
    // an error.
    std::string text = narrow(*guid);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    return text.substr(i);
  }

  std::optional<std::string> mac_address() const override {
    ULONG size = 15000;
    std::vector<unsigned char> buf(size);
    ULONG rc = 0;
    // On overflow the call writes the size it needs into size, and the buffer grows to that before
    // the next try. The adapter list can grow between two calls, so one retry might not do; a
    // third overflow ends the loop with rc still set and gives none.
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
      if (rc != ERROR_BUFFER_OVERFLOW) break;
      buf.resize(size);
    }
    if (rc != NO_ERROR) return std::nullopt;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      // Adapters without a full six-byte address are passed over, and so are all-zero addresses
      // below. Of a longer address only the first six bytes are used. The first adapter in the
      // system's order that passes both tests wins.
      if (a->PhysicalAddressLength < 6) continue;
      unsigned char bytes[6];
      bool any = false;
      for (int i = 0; i < 6; ++i) {
        bytes[i] = a->PhysicalAddress[i];
        any = any || bytes[i] != 0;
      }
      if (any) return format_mac(bytes);
    }
    return std::nullopt;
  }
};

}  // namespace

const SystemFacts& native_system_facts() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Win32SystemFacts facts;
  return facts;
}

}  // namespace quarvel::platform
