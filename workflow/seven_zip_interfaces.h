// The binary interfaces of 7-Zip's archive library (7z.so), as far as extraction uses them.
//
// These declarations are a binary contract with a library built elsewhere: every interface id and
// the order of every virtual method must match the library's, and nothing here may be reordered.
// The order was read from the library's own vtables (readelf -rW on the .so, e.g. the 7z handler:
// QueryInterface, AddRef, Release, Open, Close, GetNumberOfItems, GetProperty, Extract, ...) and its
// exported IID_ constants; a test compares our ids with those exports. The base interface has no
// virtual destructor (the library never deletes through it: objects end in Release), so neither do
// ours, and an object is never deleted through one of these types.
//
// The interfaces carry the library's own names in the global namespace: the library's run-time type
// information uses those names, so a sanitizer's check of a call through them sees the real type.
// Plain types and constants live in orvex::sz.
//
// On Linux wchar_t is a 32-bit code point, HRESULT and ULONG are 32-bit, and a BSTR is a wchar_t
// string allocated by the library's SysAllocString and freed by its SysFreeString.
#pragma once

#include <cstdint>

namespace orvex::sz {

using HRESULT = std::int32_t;
using PROPID = std::uint32_t;
using VARTYPE = std::uint16_t;
using BSTR = wchar_t*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

struct GUID {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i])
            return false;
    }
    return true;
}

// Every 7-Zip interface id is {23170F69-40C1-278A-0000-00gg00ii0000}: group gg, interface ii.
constexpr GUID SevenZipIid(std::uint8_t group, std::uint8_t id) {
    return GUID{0x23170F69u, 0x40C1u, 0x278Au, {0, 0, 0, group, 0, id, 0, 0}};
}
inline constexpr GUID kIidIUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Property values (PROPVARIANT): a 16-byte tagged union. Values the library hands out are freed
// with its VariantClear.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_FILETIME = 64,
};

struct FILETIME {
    std::uint32_t low;  // 100 ns units since 1601-01-01 UTC
    std::uint32_t high;
};

struct PROPVARIANT {
    VARTYPE vt;
    std::uint16_t reserved1;  // for VT_FILETIME: the time's precision
    std::uint16_t reserved2;  // for VT_FILETIME: nanoseconds below the 100 ns unit, when precise
    std::uint16_t reserved3;
    union {
        std::uint8_t bVal;
        std::uint16_t uiVal;
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t hVal;
        std::uint64_t uhVal;
        std::int16_t boolVal;  // VARIANT_TRUE is -1
        FILETIME filetime;
        BSTR bstrVal;
    };
};
static_assert(sizeof(PROPVARIANT) == 16);

// Item properties (kpid...).
enum : PROPID {
    kpidPath = 3,
    kpidName = 4,
    kpidIsDir = 6,
    kpidSize = 7,
    kpidPackSize = 8,
    kpidAttrib = 9,
    kpidCTime = 10,
    kpidATime = 11,
    kpidMTime = 12,
    kpidEncrypted = 15,
    kpidCRC = 19,
    kpidMethod = 22,
    kpidPosixAttrib = 53,
    kpidSymLink = 54,
    kpidErrorFlags = 71,
    kpidHardLink = 90,
};

// Handler (format) properties for GetHandlerProperty2.
enum : PROPID {
    kHandlerName = 0,     // VT_BSTR
    kHandlerClassId = 1,  // the GUID's 16 bytes in a VT_BSTR
};

// Item attributes: Windows bits, and with kAttribUnixExtension the POSIX st_mode in the high 16 bits.
inline constexpr std::uint32_t kAttribReadOnly = 0x1;
inline constexpr std::uint32_t kAttribDirectory = 0x10;
inline constexpr std::uint32_t kAttribUnixExtension = 0x8000;

// IArchiveExtractCallback's askExtractMode and operation results.
enum : std::int32_t { kAskExtract = 0, kAskTest = 1, kAskSkip = 2, kAskReadExternal = 3 };

// The library's exported entry points (C linkage).
using CreateObjectFunc = HRESULT (*)(const GUID* clsid, const GUID* iid, void** out);
using GetNumberOfFormatsFunc = HRESULT (*)(std::uint32_t* count);
using GetHandlerProperty2Func = HRESULT (*)(std::uint32_t format, PROPID propId, PROPVARIANT* value);
using SysAllocStringFunc = BSTR (*)(const wchar_t* text);
using SysFreeStringFunc = void (*)(BSTR text);
using VariantClearFunc = HRESULT (*)(PROPVARIANT* value);

}  // namespace orvex::sz

// ---- Interfaces (global names: see the top of this file) ----

struct IUnknown {
    virtual orvex::sz::HRESULT QueryInterface(const orvex::sz::GUID& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IProgress : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x00, 0x05);
    virtual orvex::sz::HRESULT SetTotal(std::uint64_t total) = 0;
    virtual orvex::sz::HRESULT SetCompleted(const std::uint64_t* completed) = 0;

protected:
    ~IProgress() = default;
};

struct ISequentialInStream : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x03, 0x01);
    // Reads up to size bytes; *processed 0 only at the end of the stream.
    virtual orvex::sz::HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) = 0;

protected:
    ~ISequentialInStream() = default;
};

struct ISequentialOutStream : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x03, 0x02);
    virtual orvex::sz::HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) = 0;

protected:
    ~ISequentialOutStream() = default;
};

struct IInStream : ISequentialInStream {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x03, 0x03);
    // origin: 0 from the start, 1 from the current position, 2 from the end.
    virtual orvex::sz::HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* position) = 0;

protected:
    ~IInStream() = default;
};

struct IStreamGetSize : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x03, 0x06);
    virtual orvex::sz::HRESULT GetSize(std::uint64_t* size) = 0;

protected:
    ~IStreamGetSize() = default;
};

struct ICryptoGetTextPassword : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x05, 0x10);
    virtual orvex::sz::HRESULT CryptoGetTextPassword(orvex::sz::BSTR* password) = 0;

protected:
    ~ICryptoGetTextPassword() = default;
};

struct ISetProperties : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x06, 0x03);
    virtual orvex::sz::HRESULT SetProperties(const wchar_t* const* names,
                                             const orvex::sz::PROPVARIANT* values, std::uint32_t count) = 0;

protected:
    ~ISetProperties() = default;
};

struct IArchiveOpenCallback : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x06, 0x10);
    virtual orvex::sz::HRESULT SetTotal(const std::uint64_t* files, const std::uint64_t* bytes) = 0;
    virtual orvex::sz::HRESULT SetCompleted(const std::uint64_t* files, const std::uint64_t* bytes) = 0;

protected:
    ~IArchiveOpenCallback() = default;
};

// The library may call IProgress from other threads at the same time as the three calls below, which
// it never makes at once.
struct IArchiveExtractCallback : IProgress {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x06, 0x20);
    // *stream null: nothing to write for this item (a folder, or a test or skip).
    virtual orvex::sz::HRESULT GetStream(std::uint32_t index, ISequentialOutStream** stream,
                                         std::int32_t askExtractMode) = 0;
    virtual orvex::sz::HRESULT PrepareOperation(std::int32_t askExtractMode) = 0;
    virtual orvex::sz::HRESULT SetOperationResult(std::int32_t result) = 0;

protected:
    ~IArchiveExtractCallback() = default;
};

struct IInArchive : IUnknown {
    static constexpr orvex::sz::GUID kIid = orvex::sz::SevenZipIid(0x06, 0x60);
    // maxCheckStart: null lets the handler look for the archive's start; 0 means at offset 0 only.
    virtual orvex::sz::HRESULT Open(IInStream* stream, const std::uint64_t* maxCheckStart,
                                    IArchiveOpenCallback* callback) = 0;
    virtual orvex::sz::HRESULT Close() = 0;
    virtual orvex::sz::HRESULT GetNumberOfItems(std::uint32_t* count) = 0;
    virtual orvex::sz::HRESULT GetProperty(std::uint32_t index, orvex::sz::PROPID propId,
                                           orvex::sz::PROPVARIANT* value) = 0;
    // indices null and count 0xFFFFFFFF: every item; testMode != 0 decodes without writing.
    virtual orvex::sz::HRESULT Extract(const std::uint32_t* indices, std::uint32_t count,
                                       std::int32_t testMode, IArchiveExtractCallback* callback) = 0;
    virtual orvex::sz::HRESULT GetArchiveProperty(orvex::sz::PROPID propId,
                                                  orvex::sz::PROPVARIANT* value) = 0;
    virtual orvex::sz::HRESULT GetNumberOfProperties(std::uint32_t* count) = 0;
    virtual orvex::sz::HRESULT GetPropertyInfo(std::uint32_t index, orvex::sz::BSTR* name,
                                               orvex::sz::PROPID* propId, orvex::sz::VARTYPE* type) = 0;
    virtual orvex::sz::HRESULT GetNumberOfArchiveProperties(std::uint32_t* count) = 0;
    virtual orvex::sz::HRESULT GetArchivePropertyInfo(std::uint32_t index, orvex::sz::BSTR* name,
                                                      orvex::sz::PROPID* propId,
                                                      orvex::sz::VARTYPE* type) = 0;

protected:
    ~IInArchive() = default;
};
