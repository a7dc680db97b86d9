// Pictures decoded by the Windows Imaging Component, the system's own codecs,
// but WebP: WIC decodes it only where the WebP image extension is installed
// (not on the LTSC editions tills often run), so WebP goes to the bundled
// libwebp on every system. Each other format goes to WIC's decoder for that
// container only, never to whatever codec sniffs the bytes first, so client
// bytes reach no decoder beyond the formats the bridge accepts.

#include "PictureDecoder.h"
#include "PictureDecoderWebp.h"
#include "PictureHeaders.h"
#include "WindowsCom.h"

#include <windows.h>

#include <objbase.h>
#include <wincodec.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

namespace pexolin {

namespace {

// COM on the calling thread (one of the blocking pool's) for one decode. A
// thread that already entered an apartment of the other kind keeps it, which
// WIC's factory accepts as well.
class ComScope {
public:
    ComScope()
        : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED))
    {
    }
    ~ComScope()
    {
        if (SUCCEEDED(m_result))
            CoUninitialize();
    }
    ComScope(ComScope const&) = delete;
    ComScope& operator=(ComScope const&) = delete;
    bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_result;
};

char const* formatName(PictureFormat format)
{
    switch (format) {
    case PictureFormat::Png:
        return "PNG";
    case PictureFormat::Jpeg:
        return "JPEG";
    case PictureFormat::Gif:
        return "GIF";
    case PictureFormat::WebP:
        return "WebP";
    case PictureFormat::Tiff:
        return "TIFF";
    case PictureFormat::Bmp:
        return "BMP";
    case PictureFormat::Ico:
        return "ICO";
    }
    return "picture";
}

GUID containerOf(PictureFormat format)
{
    switch (format) {
    case PictureFormat::Png:
        return GUID_ContainerFormatPng;
    case PictureFormat::Jpeg:
        return GUID_ContainerFormatJpeg;
    case PictureFormat::Gif:
        return GUID_ContainerFormatGif;
    case PictureFormat::WebP:
        return GUID_ContainerFormatWebp;
    case PictureFormat::Tiff:
        return GUID_ContainerFormatTiff;
    case PictureFormat::Bmp:
        return GUID_ContainerFormatBmp;
    case PictureFormat::Ico:
        return GUID_ContainerFormatIco;
    }
    return GUID_ContainerFormatPng;
}

Failure failure(PictureFormat format, HRESULT result)
{
    std::string text = std::string(formatName(format)) + ": ";
    if (result == WINCODEC_ERR_COMPONENTNOTFOUND)
        return Failure(text + "this system has no decoder for the format");
    if (result == E_OUTOFMEMORY)
        return Failure(text + "out of memory");
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    return Failure(text + "the picture cannot be decoded (WIC error " + code + ")");
}

std::expected<SampledPicture, Failure> decodeWithWic(
    PictureFormat format, std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    ComScope com;
    if (!com.usable())
        return std::unexpected(failure(format, E_FAIL));
    auto const fail = [format](HRESULT result) { return std::unexpected(failure(format, result)); };

    ComPtr<IWICImagingFactory> factory;
    if (HRESULT r = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.out())); FAILED(r))
        return fail(r);
    // The stream reads the caller's bytes in place; they outlive the decode.
    ComPtr<IWICStream> stream;
    if (HRESULT r = factory->CreateStream(stream.out()); FAILED(r))
        return fail(r);
    if (bytes.size() > UINT32_MAX)
        return std::unexpected(Failure(std::string(formatName(format)) + ": the picture is too large"));
    if (HRESULT r = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())); FAILED(r))
        return fail(r);
    ComPtr<IWICBitmapDecoder> decoder;
    GUID const container = containerOf(format);
    if (HRESULT r = factory->CreateDecoder(container, nullptr, decoder.out()); FAILED(r))
        return fail(r);
    if (HRESULT r = decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand); FAILED(r))
        return fail(r);
    ComPtr<IWICBitmapFrameDecode> frame;
    if (HRESULT r = decoder->GetFrame(0, frame.out()); FAILED(r))
        return fail(r);
    UINT width = 0;
    UINT height = 0;
    if (HRESULT r = frame->GetSize(&width, &height); FAILED(r))
        return fail(r);

    PictureSize const source { width, height };
    // The headers were checked before the decoder was made; the frame's own
    // size is checked as well before anything is converted or copied.
    if (auto honest = checkDecodedSize(format, bytes, source); !honest)
        return std::unexpected(Failure(std::string(formatName(format)) + ": " + honest.error().message));
    PictureSize const target = sampleSize(source);
    SampledPicture picture;
    if (auto unprintable = unprintablePicture(source, target))
        return std::move(*unprintable);
    if (width > static_cast<UINT>(INT32_MAX / 4) || height > static_cast<UINT>(INT32_MAX))
        return std::unexpected(Failure(std::string(formatName(format)) + ": the picture is too large"));

    // Every format comes out as 8-bit RGBA with straight alpha, which keeps
    // all a receipt can show. WIC's decoders may hold the whole picture (PNG,
    // GIF and BMP do), and the converter a copy of it.
    constexpr int bands = 4;
    std::size_t const rowBytes = static_cast<std::size_t>(width) * bands;
    std::size_t const decoderBytes = 2 * rowBytes * height + rowBytes;
    auto reservation = budget.reserve(decoderBytes + RowSampler::bytesFor(target, bands, SampleDepth::Eight));
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));

    ComPtr<IWICFormatConverter> converter;
    if (HRESULT r = factory->CreateFormatConverter(converter.out()); FAILED(r))
        return fail(r);
    if (HRESULT r = converter->Initialize(
            frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
        FAILED(r))
        return fail(r);

    RowSampler sampler(picture, source, target, bands, SampleDepth::Eight, 255.0);
    std::vector<std::uint8_t> row(rowBytes);
    while (auto wanted = sampler.wantedRow()) {
        WICRect const rect { 0, static_cast<INT>(*wanted), static_cast<INT>(width), 1 };
        if (HRESULT r = converter->CopyPixels(&rect, static_cast<UINT>(rowBytes), static_cast<UINT>(rowBytes), row.data()); FAILED(r))
            return fail(r);
        sampler.take(row.data());
    }
    return picture;
}

}

std::expected<SampledPicture, Failure> decodeRecognisedPicture(
    PictureFormat format, std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    if (format == PictureFormat::WebP)
        return decodeWebp(bytes, sampleSize, budget);
    return decodeWithWic(format, bytes, sampleSize, budget);
}

}
