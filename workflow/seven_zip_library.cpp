/*
 * Loads 7-Zip's shared library once per path and exposes its entry points, then uses them to find
 * a format handler's class id by name and create an archive handler. Get serializes loading under
 * one mutex and keeps every loaded copy in a map keyed by the current path, which
 * ScopedSevenZipLibraryPath swaps under the same mutex. Property values are cleared through the
 * library's own VariantClear, so a PropValue must not outlive the library it names. Wide texts are
 * converted to and from UTF-8 by hand, independent of the process locale, and FILETIME values
 * become timespecs.
 */
#include "workflow/seven_zip_library.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#ifndef ORVEX_7Z_LIBRARY
#define ORVEX_7Z_LIBRARY "/usr/lib/p7zip/7z.so"
#endif

namespace orvex {
namespace {

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

// The path Get loads from; guarded by LibraryLock.
std::string& CurrentPath() {
    // Read and written only with LibraryLock held; the build setting can override the initial
    // value.
    static std::string path = ORVEX_7Z_LIBRARY;
    return path;
}

template <typename F>
bool Resolve(void* handle, const char* name, F& out, std::string* missing) {
    // A missing symbol leaves the pointer null, and the caller checks each one before use.
    out = reinterpret_cast<F>(::dlsym(handle, name));
    // Only the first missing name is kept, so the error message names one entry point even when
    // several are absent.
    if (out == nullptr && missing->empty())
        *missing = name;
    return out != nullptr;
}

// Callers pass only code points up to U+10FFFF that are not surrogates; for example, U+1F600 takes
// the four-byte branch and becomes F0 9F 98 80.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

const char* DefaultSevenZipLibraryPath() {
    return ORVEX_7Z_LIBRARY;
}

std::unique_ptr<SevenZipLibrary> SevenZipLibrary::Load(const std::string& path, std::string* error) {
    // RTLD_LOCAL: the library exports Windows-style names (GetLastError, SysAllocString, ...) that
    // must not stand in for anything else in the process.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        if (error != nullptr)
            *error = "cannot load 7-Zip's library " + path + ": " + (why != nullptr ? why : "unknown error") +
                     " (the package p7zip-full provides it)";
        return nullptr;
    }
    // If a symbol check below fails, this object is destroyed with m_keepLoaded false, so its
    // destructor closes the handle again.
    std::unique_ptr<SevenZipLibrary> library(new SevenZipLibrary());
    library->m_path = path;
    library->m_handle = handle;
    std::string missing;
    // All six lookups run even after one fails; only the first missing name is reported.
    Resolve(handle, "CreateObject", library->createObject, &missing);
    Resolve(handle, "GetNumberOfFormats", library->getNumberOfFormats, &missing);
    Resolve(handle, "GetHandlerProperty2", library->getHandlerProperty2, &missing);
    Resolve(handle, "SysAllocString", library->sysAllocString, &missing);
    Resolve(handle, "SysFreeString", library->sysFreeString, &missing);
    Resolve(handle, "VariantClear", library->variantClear, &missing);
    if (!missing.empty()) {
        if (error != nullptr)
            *error = "7-Zip's library " + path + " lacks the entry point " + missing;
        return nullptr;
    }
    return library;
}

const SevenZipLibrary* SevenZipLibrary::Get(std::string* error) {
    std::lock_guard<std::mutex> hold(LibraryLock());
    // Keyed by path, so a test that switches paths gets its own copy while the default one stays
    // loaded; entries are never erased.
    static std::map<std::string, std::unique_ptr<SevenZipLibrary>> loaded;
    // Copied while the lock is held, because ScopedSevenZipLibraryPath changes this value under
    // the same lock.
    const std::string path = CurrentPath();
    auto it = loaded.find(path);
    if (it != loaded.end())
        return it->second.get();
    // A failed load is not remembered, so each later call tries the path again and refills *error.
    std::unique_ptr<SevenZipLibrary> library = Load(path, error);
    if (!library)
        return nullptr;
    // Never unloaded, not even by the static destructors at exit: a detached worker may still be
    // inside the library then, and the process ends without an orderly shutdown anyway.
    library->m_keepLoaded = true;
    return loaded.emplace(path, std::move(library)).first->second.get();
}

SevenZipLibrary::~SevenZipLibrary() {
    if (m_handle != nullptr && !m_keepLoaded)
        ::dlclose(m_handle);
}

std::optional<sz::GUID> SevenZipLibrary::FindFormat(std::string_view name) const {
    std::uint32_t count = 0;
    if (getNumberOfFormats(&count) != sz::S_OK)
        return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Made fresh on each pass, so the previous format's name is cleared before the next query
        // fills it.
        PropValue formatName(*this);
        if (getHandlerProperty2(i, sz::kHandlerName, formatName.get()) != sz::S_OK ||
            formatName->vt != sz::VT_BSTR || formatName->bstrVal == nullptr ||
            Utf8OfWide(formatName->bstrVal) != name)
            continue;
        // Only the first format whose name matches is considered; if its class id cannot be read,
        // the search ends with nothing and does not look at later formats.
        PropValue classId(*this);
        // The class id travels as the GUID's 16 bytes inside a BSTR.
        if (getHandlerProperty2(i, sz::kHandlerClassId, classId.get()) != sz::S_OK ||
            classId->vt != sz::VT_BSTR || classId->bstrVal == nullptr)
            return std::nullopt;
        sz::GUID guid;
        // Copied before classId goes out of scope, because its destructor frees the BSTR through
        // VariantClear.
        std::memcpy(&guid, classId->bstrVal, sizeof guid);
        return guid;
    }
    return std::nullopt;
}

IInArchive* SevenZipLibrary::CreateArchive(const sz::GUID& classId) const {
    void* out = nullptr;
    // A returned object holds a reference that the caller must release, for example by adopting it
    // into a ComPtr.
    if (createObject(&classId, &IInArchive::kIid, &out) != sz::S_OK)
        return nullptr;
    return static_cast<IInArchive*>(out);
}

// Nested scopes have to end in the reverse order of their start, because each one restores exactly
// the path it replaced.
ScopedSevenZipLibraryPath::ScopedSevenZipLibraryPath(std::string path) {
    std::lock_guard<std::mutex> hold(LibraryLock());
    m_previous = CurrentPath();
    CurrentPath() = std::move(path);
}

ScopedSevenZipLibraryPath::~ScopedSevenZipLibraryPath() {
    std::lock_guard<std::mutex> hold(LibraryLock());
    CurrentPath() = m_previous;
}

void PropValue::Clear() {
    // VariantClear runs only on a filled value; setting VT_EMPTY afterwards makes a second Clear,
    // such as the destructor's, do nothing.
    if (m_value.vt != sz::VT_EMPTY)
        m_library.variantClear(&m_value);
    m_value.vt = sz::VT_EMPTY;
}

std::string Utf8OfWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600, and the low unit is consumed.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = kReplacement;
        AppendUtf8(out, c);
    }
    return out;
}

std::wstring WideOfUtf8(std::string_view text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the length; a stray continuation byte or any byte from F8 up gives
        // 0, which is never valid.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? (lead & 0x1F)
                     : length == 3 ? (lead & 0x0F)
                                   : (lead & 0x07);
        // A sequence cut short by the end of the text is invalid, and only its lead byte is
        // skipped.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it becomes U+FFFD
        // and decoding resumes at the 80 byte, which gives a second U+FFFD.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        out += valid ? static_cast<wchar_t>(c) : static_cast<wchar_t>(kReplacement);
        // After an invalid sequence only one byte is skipped, so the following bytes are tried
        // again as new lead bytes.
        i += valid ? length : 1;
    }
    return out;
}

struct timespec TimespecOfFiletime(const sz::PROPVARIANT& value) {
    constexpr std::int64_t kUnitsPerSecond = 10000000;
    constexpr std::int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    const std::uint64_t units = (static_cast<std::uint64_t>(value.filetime.high) << 32) | value.filetime.low;
    // For example, 116444736012345678 units gives 11644473601 − 11644473600 = 1 second and a
    // remainder of 2345678 units, which is 234567800 ns.
    const std::int64_t seconds = static_cast<std::int64_t>(units / kUnitsPerSecond) - kEpochDifference;
    long nanoseconds = static_cast<long>(units % kUnitsPerSecond) * 100;
    // Precision 3 (1 ns) and 16 + 8 or 9 digits carry the nanoseconds below 100 ns.
    if (value.reserved1 == 3 || value.reserved1 == 16 + 8 || value.reserved1 == 16 + 9)
        nanoseconds += value.reserved2 % 100;
    return timespec{static_cast<time_t>(seconds), nanoseconds};
}

}  // namespace orvex
