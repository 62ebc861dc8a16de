// Fuzz target: the block-stream reader and writer.
//
// Input: a mode byte, then
//  - mode 0 (reading): a script of read operations, cut points, and the bytes
//    of a stream. The script runs against three readers of the same bytes:
//    over one Binary, over the bytes cut into pieces (a collection), and over
//    a file. All three must give the same results and the same failures at
//    the same offsets. Within each run: the bytes remaining start at the
//    stream's size, never grow, and drop by exactly the encoded size of each
//    value read; once a read has failed (or Fail was called) every later
//    read fails too; a failure names an offset inside the stream.
//  - mode 1 (writing): a script of values. They are written to a memory
//    stream and to a file stream; both must hold the same bytes, of exactly
//    the encoded size, and reading them back (skipping some blocks whole)
//    must give every value written, ending with no bytes remaining.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "FuzzSupport.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;

enum Op : std::uint8_t { kGuid, kU64, kU32, kI32, kBytes, kString, kBegin, kEnd, kRemaining, kFail, kOpCount };

struct Step {
    Op op;
    std::uint32_t count;  // for kBytes
};

std::string Hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Runs `script` on `stream` (over `size` bytes) and returns what each step
// gave, checking the invariants that hold for one reader on its own.
std::vector<std::string> RunScript(VSerialization::ReadBlockStream& stream, const std::vector<Step>& script,
                                   std::uint64_t size) {
    std::vector<std::string> trace;
    bool failed = false;
    bool headerConsumed = false;
    std::int64_t remaining = stream.BytesRemaining();
    FUZZ_CHECK(remaining == static_cast<std::int64_t>(size));
    std::vector<unsigned char> buffer;
    for (const Step& step : script) {
        if (step.op == kRemaining) {
            const std::int64_t now = stream.BytesRemaining();
            FUZZ_CHECK(now == remaining);
            trace.push_back("R" + std::to_string(now));
            continue;
        }
        if (step.op == kFail) {
            stream.Fail();
            failed = true;
            trace.push_back("F");
            continue;
        }
        // The payload length of the value a successful step read; -1 for an
        // end-block, which skips an unknown amount.
        std::int64_t payload = 0;
        std::string result;
        try {
            switch (step.op) {
            case kGuid: {
                const GUID g = stream.ReadGUID();
                result = "G" + Hex(&g, sizeof g);
                payload = 16;
                break;
            }
            case kU64:
                result = "Q" + std::to_string(stream.ReadUInt64());
                payload = 8;
                break;
            case kU32:
                result = "L" + std::to_string(stream.ReadUInt32());
                payload = 4;
                break;
            case kI32:
                result = "I" + std::to_string(stream.ReadInt32());
                payload = 4;
                break;
            case kBytes: {
                buffer.assign(step.count == 0 ? 1 : step.count, 0xA5);
                stream.ReadBytes(buffer.data(), step.count);
                result = "B" + Hex(buffer.data(), step.count);
                payload = step.count;
                break;
            }
            case kString: {
                const std::string s = stream.ReadString().str();
                result = "S" + Hex(s.data(), s.size());
                payload = static_cast<std::int64_t>(s.size());
                break;
            }
            case kBegin:
                result = "b" + std::to_string(stream.BeginBlock());
                payload = 2;
                break;
            case kEnd:
                stream.EndBlock();
                result = "e";
                payload = -1;
                break;
            default:
                break;
            }
        } catch (const VSerialization::ReadStreamException& e) {
            FUZZ_CHECK(e.GetOffset() <= size);
            failed = true;
            trace.push_back("X" + std::to_string(e.GetOffset()) + ":" + e.GetExpected() + ":" + e.GetFound());
            FUZZ_CHECK(stream.BytesRemaining() == remaining);
            continue;
        }
        // A read that succeeded after a failure would hand out a value that
        // was never checked.
        FUZZ_CHECK(!failed);
        const std::int64_t now = stream.BytesRemaining();
        FUZZ_CHECK(now >= 0 && now <= remaining);
        const std::int64_t header = headerConsumed ? 0 : 16;
        if (payload >= 0) {
            FUZZ_CHECK(remaining - now == header + 8 + payload);
        } else {
            FUZZ_CHECK(remaining - now >= header + 8);
        }
        headerConsumed = true;
        remaining = now;
        trace.push_back(result);
    }
    return trace;
}

void ReadingMode(Input& in) {
    std::vector<Step> script(in.Byte() % 24 + 1);
    for (Step& step : script) {
        step.op = static_cast<Op>(in.Byte() % kOpCount);
        step.count = 0;
        if (step.op == kBytes) {
            const std::uint8_t c = in.Byte();
            // Mostly small counts; sometimes one near the 32-bit limit, which
            // can only fail.
            step.count = c < 0xF0 ? c : (c == 0xFF ? 0xFFFFFFFFu : in.U16());
        }
    }
    std::vector<std::size_t> cuts(in.Byte() % 4);
    for (std::size_t& cut : cuts) cut = in.U16();
    const Bytes bytes = in.Rest();
    for (std::size_t& cut : cuts) cut = bytes.empty() ? 0 : cut % (bytes.size() + 1);
    std::sort(cuts.begin(), cuts.end());
    // A count above what the stream holds never matches; keep such steps but
    // do not give them a buffer larger than the stream could fill.
    for (Step& step : script) {
        if (step.op == kBytes && step.count > bytes.size() + 64) step.count = static_cast<std::uint32_t>(bytes.size() + 64);
    }

    // Over one Binary.
    std::vector<std::string> single;
    {
        vtkm_fuzz::ReadPtr stream = vtkm_fuzz::ReaderOver(bytes);
        FUZZ_CHECK(stream != nullptr);
        single = RunScript(*stream, script, bytes.size());
    }
    // Over pieces, empty ones included.
    {
        VDataType::BinaryCollection* pieces = VDataType::CreateBinaryCollection();
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            pieces->Append(VDataType::CreateBinary(bytes.data() + from, cut - from, nullptr));
            from = cut;
        }
        pieces->Append(VDataType::CreateBinary(bytes.data() + from, bytes.size() - from, nullptr));
        vtkm_fuzz::ReadPtr stream(VSerialization::ConvertBinaryCollection2ReadBlockStream(pieces, nullptr));
        FUZZ_CHECK(stream != nullptr);
        FUZZ_CHECK(RunScript(*stream, script, bytes.size()) == single);
    }
    // Over a file.
    {
        const auto path = vtkm_fuzz::ScratchPath("stream.bin");
        vtkm_fuzz::WriteWholeFile(path, bytes);
        VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.wstring().c_str());
        vtkm_fuzz::ReadPtr stream(VSerialization::GetReadBlockStreamFromFile(file));
        FUZZ_CHECK(stream != nullptr && !file);
        FUZZ_CHECK(RunScript(*stream, script, bytes.size()) == single);
    }
}

// A value written in writing mode, as it must read back.
struct Written {
    Op op = kEnd;
    std::uint64_t number = 0;
    GUID guid{};
    std::string text;  // string or raw bytes
    std::uint16_t blockType = 0;
    bool skip = false;  // for kBegin: read the block back by skipping it whole
    std::size_t end = 0;  // for kBegin: index of its kEnd
};

void WritingMode(Input& in) {
    std::vector<Written> values;
    std::vector<std::size_t> open;
    std::uint64_t encoded = 16;
    const std::size_t count = in.Byte() % 32;
    for (std::size_t i = 0; i < count; ++i) {
        Written w;
        w.op = static_cast<Op>(in.Byte() % (kEnd + 1));
        switch (w.op) {
        case kGuid: {
            const Bytes b = in.Take(16);
            if (!b.empty()) std::memcpy(&w.guid, b.data(), b.size());
            encoded += 8 + 16;
            break;
        }
        case kU64:
            w.number = in.U32();
            w.number = w.number << 32 | in.U32();
            encoded += 8 + 8;
            break;
        case kU32:
        case kI32:
            w.number = in.U32();
            encoded += 8 + 4;
            break;
        case kBytes:
        case kString: {
            const Bytes b = in.Take(in.Byte());
            w.text.assign(b.begin(), b.end());
            // A narrow string ends at its first zero byte.
            if (w.op == kString) w.text = w.text.c_str();
            encoded += 8 + w.text.size();
            break;
        }
        case kBegin:
            w.blockType = in.U16();
            w.skip = in.Byte() & 1;
            open.push_back(values.size());
            encoded += 8 + 2;
            break;
        case kEnd:
            if (open.empty()) continue;
            values[open.back()].end = values.size();
            open.pop_back();
            encoded += 8;
            break;
        default:
            break;
        }
        values.push_back(w);
    }
    while (!open.empty()) {
        values[open.back()].end = values.size();
        open.pop_back();
        Written end;
        end.op = kEnd;
        values.push_back(end);
        encoded += 8;
    }

    auto writeAll = [&](VSerialization::WriteBlockStream& stream) {
        for (const Written& w : values) {
            switch (w.op) {
            case kGuid: stream.WriteGUID(w.guid); break;
            case kU64: stream.WriteUInt64(w.number); break;
            case kU32: stream.WriteUInt32(static_cast<std::uint32_t>(w.number)); break;
            case kI32: stream.WriteInt32(static_cast<std::int32_t>(static_cast<std::uint32_t>(w.number))); break;
            case kBytes: stream.WriteBytes(w.text.data(), static_cast<std::uint32_t>(w.text.size())); break;
            case kString: stream.WriteString(w.text.c_str()); break;
            case kBegin: stream.BeginBlock(w.blockType); break;
            case kEnd: stream.EndBlock(); break;
            default: break;
            }
        }
    };

    vtkm_fuzz::WritePtr memory(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    FUZZ_CHECK(memory != nullptr);
    writeAll(*memory);
    const Bytes bytes = vtkm_fuzz::ContentsOf(*memory);
    FUZZ_CHECK(bytes.size() == encoded);

    const auto path = vtkm_fuzz::ScratchPath("written.bin");
    {
        // An older, longer content must be cut away by the stream.
        Bytes old(bytes.size() + 7, 0xEE);
        vtkm_fuzz::WriteWholeFile(path, old);
        VFileSystem::WriteableFilePtr file =
            VFileSystem::CreateWriteableFile(path.wstring().c_str(), VFileSystem::KeepOnDestroy);
        VSerialization::WriteBlockStream* toFile =
            VSerialization::CreateSafeWriteBlockStream(file, VSerialization::BLOCK_STREAM_VERSION, true);
        FUZZ_CHECK(toFile != nullptr && !file);
        writeAll(*toFile);
        toFile->Release();
    }
    FUZZ_CHECK(vtkm_fuzz::ReadWholeFile(path) == bytes);

    vtkm_fuzz::ReadPtr reader = vtkm_fuzz::ReaderOver(bytes);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Written& w = values[i];
        switch (w.op) {
        case kGuid: {
            const GUID g = reader->ReadGUID();
            FUZZ_CHECK(std::memcmp(&g, &w.guid, sizeof g) == 0);
            break;
        }
        case kU64: FUZZ_CHECK(reader->ReadUInt64() == w.number); break;
        case kU32: FUZZ_CHECK(reader->ReadUInt32() == static_cast<std::uint32_t>(w.number)); break;
        case kI32:
            FUZZ_CHECK(reader->ReadInt32() == static_cast<std::int32_t>(static_cast<std::uint32_t>(w.number)));
            break;
        case kBytes: {
            std::string got(w.text.size(), '\0');
            reader->ReadBytes(got.data(), static_cast<std::uint32_t>(got.size()));
            FUZZ_CHECK(got == w.text);
            break;
        }
        case kString: FUZZ_CHECK(reader->ReadString().str() == w.text); break;
        case kBegin:
            FUZZ_CHECK(reader->BeginBlock() == w.blockType);
            if (w.skip) {
                reader->EndBlock();
                i = w.end;
            }
            break;
        case kEnd: reader->EndBlock(); break;
        default: break;
        }
    }
    // Until a first read, the stream header counts as not consumed.
    FUZZ_CHECK(reader->BytesRemaining() == (values.empty() ? 16 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.Byte() % 2 == 0) {
        ReadingMode(in);
    } else {
        WritingMode(in);
    }
    return 0;
}
