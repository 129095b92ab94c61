/*
 * Builds small safetensors images in memory and checks that the reader widens F32, F16 and BF16 to
 * floats, refuses headers that disagree with their data, and reports a path it cannot open. Append
 * lays out the numbers, File puts the length and header before them, and FromBytes parses the
 * whole. A result is tested for success before it is dereferenced; a failed one carries the error
 * text that the refusal cases match.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/neural/Safetensors.h"

namespace neural = parlivo::platform::neural;

namespace {

// A safetensors file: the 8-byte little-endian header length, the JSON header, the data.
std::vector<std::uint8_t> File(const std::string& header, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(8);
    std::uint64_t n = header.size();
    // Shifting fixes the byte order whatever the host's: a length of 300 is written as 0x2c, 0x01
    // and six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The width written follows T, so the declared type of a caller's loop variable matters: the same
// hex literals taken as int would fill four bytes each, not two. Bytes go in host order, which
// matches the format on a little-endian machine.
template <typename T>
void Append(std::vector<std::uint8_t>& bytes, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

} // namespace

TEST(Safetensors, ReadsF32F16AndBF16AsFloats) {
    std::vector<std::uint8_t> data;
    // The order has to follow data_offsets, which count from the end of the header: four floats
    // fill bytes 0 to 16, four halves 16 to 24, two bfloat16 values 24 to 28.
    for (float v : {1.5f, -2.0f, 0.25f, 1e-3f}) Append(data, v);
    for (std::uint16_t h : {0x3c00, 0xc000, 0x0001, 0x7bff}) Append(data, h); // 1, -2, the smallest subnormal, 65504
    for (std::uint16_t b : {0x3f80, 0xc0a0}) Append(data, b);                  // 1, -5
    auto file = File(R"({"__metadata__":{"format":"pt"},)"
                     R"("a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
                     R"("h":{"dtype":"F16","shape":[4],"data_offsets":[16,24]},)"
                     R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[24,28]}})",
                     data);
    auto read = neural::SafetensorsFile::FromBytes(file);
    ASSERT_TRUE(read) << read.ErrorText();
    auto& st = *read;
    EXPECT_EQ(st->Metadata().at("format"), "pt");
    auto* a = st->Find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Shape, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(a->ToFloat(), (std::vector<float>{1.5f, -2.0f, 0.25f, 1e-3f}));
    auto h = st->Find("h")->ToFloat();
    EXPECT_EQ(h[0], 1.0f);
    EXPECT_EQ(h[1], -2.0f);
    // This is 2 to the -24. A subnormal half has a zero exponent field and no implicit leading
    // one, so a conversion that only rebiased the exponent would get it wrong.
    EXPECT_FLOAT_EQ(h[2], 5.9604645e-8f);
    EXPECT_EQ(h[3], 65504.0f);
    EXPECT_EQ(st->Find("b")->ToFloat(), (std::vector<float>{1.0f, -5.0f}));
    EXPECT_EQ(st->Find("missing"), nullptr);
}

TEST(Safetensors, RefusesHeadersThatReachOutsideTheFile) {
    const std::vector<std::uint8_t> data(16, 0);
    struct Case {
        const char* what;
        std::string header;
        const char* reason;
    };
    // The reason pins which check refused the header. Shape [8] agrees with its 32 bytes, so only
    // the end past the 16 data bytes is wrong; [3] needs 12 bytes but its range holds 16. The
    // overflowing product is 2 to the 68, which would wrap to 0 in 64 bits.
    const Case cases[] = {
        {"offsets past the data", R"({"a":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})", "outside the file"},
        {"offsets backwards", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", "outside the file"},
        {"shape and bytes disagree", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", "bytes for"},
        {"shape whose product overflows",
         R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})", "exceeds"},
        {"negative dimension", R"({"a":{"dtype":"F32","shape":[-4],"data_offsets":[0,16]}})", "non-count"},
        {"unknown dtype", R"({"a":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})", "not supported"},
        {"missing offsets", R"({"a":{"dtype":"F32","shape":[4]}})", "needs dtype"},
        {"not an object", R"([1,2,3])", "not a JSON object"},
        {"broken JSON", R"({"a":)", "not a JSON object"},
    };
    for (const auto& c : cases) {
        auto read = neural::SafetensorsFile::FromBytes(File(c.header, data));
        EXPECT_FALSE(read) << c.what;
        EXPECT_NE(read.ErrorText().find(c.reason), std::string::npos) << c.what << ": " << read.ErrorText();
    }
    // A header length larger than the file.
    auto file = File(R"({})", data);
    // The length becomes 0x7f0000ff, about two billion, in a file of 26 bytes.
    file[0] = 0xff;
    file[3] = 0x7f;
    auto tooLong = neural::SafetensorsFile::FromBytes(file);
    EXPECT_FALSE(tooLong);
    EXPECT_NE(tooLong.ErrorText().find("does not fit"), std::string::npos) << tooLong.ErrorText();
    // Three bytes cannot even hold the 8-byte length field.
    std::vector<std::uint8_t> tiny{1, 2, 3};
    EXPECT_FALSE(neural::SafetensorsFile::FromBytes(tiny));
}

TEST(Safetensors, OpenNamesTheFileThatCannotBeRead) {
    auto missing = neural::SafetensorsFile::Open("/nonexistent/model.safetensors");
    // Fatal on success, because the lines below read the error.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.ErrorText().find("model.safetensors"), std::string::npos) << missing.ErrorText();
    EXPECT_EQ(missing.error().kind, parlivo::platform::ErrorKind::NotFound);
}
