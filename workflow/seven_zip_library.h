// 7-Zip's archive library, loaded at run time: its entry points, the handler of one format, property
// values that free themselves, and the library's wide texts in UTF-8.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "workflow/seven_zip_interfaces.h"

namespace orvex {

// Where the library is looked for: the build setting ORVEX_7Z_LIBRARY.
const char* DefaultSevenZipLibraryPath();

class SevenZipLibrary {
public:
    // The process's copy of the library at DefaultSevenZipLibraryPath() (or at the path a test set
    // with ScopedSevenZipLibraryPath), loaded on first use and kept for the life of the process.
    // Null when it cannot be loaded, with a sentence naming what is missing in *error.
    static const SevenZipLibrary* Get(std::string* error);

    // Loads the library at path on its own; for tests and tools that look at another copy.
    static std::unique_ptr<SevenZipLibrary> Load(const std::string& path, std::string* error);

    ~SevenZipLibrary();
    SevenZipLibrary(const SevenZipLibrary&) = delete;
    SevenZipLibrary& operator=(const SevenZipLibrary&) = delete;

    const std::string& path() const { return m_path; }

    // The class id of the handler of the format with this name ("7z"); nothing when the library has
    // no such format.
    std::optional<sz::GUID> FindFormat(std::string_view name) const;
    // A new handler object of that class, or null.
    IInArchive* CreateArchive(const sz::GUID& classId) const;

    sz::CreateObjectFunc createObject = nullptr;
    sz::GetNumberOfFormatsFunc getNumberOfFormats = nullptr;
    sz::GetHandlerProperty2Func getHandlerProperty2 = nullptr;
    sz::SysAllocStringFunc sysAllocString = nullptr;
    sz::SysFreeStringFunc sysFreeString = nullptr;
    sz::VariantClearFunc variantClear = nullptr;

private:
    SevenZipLibrary() = default;
    std::string m_path;
    void* m_handle = nullptr;
    bool m_keepLoaded = false;
};

// While it lives, SevenZipLibrary::Get loads the library from another path (tests only).
class ScopedSevenZipLibraryPath {
public:
    explicit ScopedSevenZipLibraryPath(std::string path);
    ~ScopedSevenZipLibraryPath();
    ScopedSevenZipLibraryPath(const ScopedSevenZipLibraryPath&) = delete;
    ScopedSevenZipLibraryPath& operator=(const ScopedSevenZipLibraryPath&) = delete;

private:
    std::string m_previous;
};

// A property value the library filled in; cleared through the library when dropped.
class PropValue {
public:
    explicit PropValue(const SevenZipLibrary& library) : m_library(library) { m_value.vt = sz::VT_EMPTY; }
    ~PropValue() { Clear(); }
    PropValue(const PropValue&) = delete;
    PropValue& operator=(const PropValue&) = delete;

    sz::PROPVARIANT* get() { return &m_value; }
    const sz::PROPVARIANT& operator*() const { return m_value; }
    const sz::PROPVARIANT* operator->() const { return &m_value; }
    void Clear();

private:
    const SevenZipLibrary& m_library;
    sz::PROPVARIANT m_value{};
};

// A reference to a library object, released when dropped.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* adopted) : m_ptr(adopted) {}
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    void Reset(T* adopted = nullptr) {
        if (m_ptr != nullptr)
            m_ptr->Release();
        m_ptr = adopted;
    }
    // The object's other interface I, or an empty pointer.
    template <typename I>
    ComPtr<I> Query() const {
        void* out = nullptr;
        if (m_ptr == nullptr || m_ptr->QueryInterface(I::kIid, &out) != sz::S_OK)
            return ComPtr<I>();
        return ComPtr<I>(static_cast<I*>(out));
    }

private:
    T* m_ptr = nullptr;
};

// A text of the library (32-bit code points on Linux) in UTF-8, whatever the process locale. UTF-16
// surrogate pairs that reach us unjoined are joined; lone surrogates and values beyond U+10FFFF
// become U+FFFD.
std::string Utf8OfWide(std::wstring_view text);
// UTF-8 to the library's wide form; bytes that do not decode become U+FFFD.
std::wstring WideOfUtf8(std::string_view text);

// A FILETIME (100 ns units since 1601) as a time since the Unix epoch.
struct timespec TimespecOfFiletime(const sz::PROPVARIANT& value);

}  // namespace orvex
