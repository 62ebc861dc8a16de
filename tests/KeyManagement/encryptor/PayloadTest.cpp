// IsAESEncrypted for buffers and files: the tag at bytes 24 to 42, the sizes
// at which it can be seen, the file position afterwards, and the outputs of
// the encryptors.

#include <gtest/gtest.h>

#include <string>

#include "EncryptorTestSupport.h"
#include "FileSystem/File.h"

namespace {

using namespace enc_test;

// Checks that KeyManager::IsAESEncrypted finds the 19-byte kTag only at offset 24, first in
// in-memory buffers and then in readable files. For files it also checks where the file position
// ends up. Two parameterised tables drive both paths: each case gives the bytes, the expected
// answer and, for files, the position before and after the call. The final tests check the
// throwing path and feed in real encryptor outputs. kFraming is the 24 filler bytes placed in
// front of the tag.
const std::string kFraming(24, '\x01');

// One buffer case: the name labels the generated test, and recognised is the answer IsAESEncrypted
// must give for bytes.
struct BufferCase {
    const char* name;
    std::string bytes;
    bool recognised;
};

// Lets gtest print only the case name, not the raw bytes, when a case fails.
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class IsAESEncryptedBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(IsAESEncryptedBuffer, SeesTheTagAtByte24) {
    BinaryPtr data = MakeBinary(GetParam().bytes);
    EXPECT_EQ(KeyManager::IsAESEncrypted(data.get()), GetParam().recognised);
}

// The 42- and 43-byte cases show a buffer needs 24 + 19 = 43 bytes. The one-byte shifts in either
// direction and the tag at offset 0 show it is compared only at offset 24, and the other-version
// and lower-case cases show the comparison is exact.
INSTANTIATE_TEST_SUITE_P(Table, IsAESEncryptedBuffer,
                         ::testing::ValuesIn(std::vector<BufferCase>{
                             {"Empty", "", false},
                             {"FortyTwoBytes", kFraming + std::string(kTag).substr(0, 18), false},
                             {"FortyThreeBytes", kFraming + kTag, true},
                             {"FortyFourBytes", kFraming + kTag + "x", true},
                             {"AnotherVersion", kFraming + "VLTN_ENCRYPT_VER_11", false},
                             {"LowerCase", kFraming + "vltn_encrypt_ver_10", false},
                             {"TagOneByteEarly", std::string(23, '\x01') + kTag + "x", false},
                             {"TagOneByteLate", kFraming + "x" + kTag, false},
                             {"TagAtTheStart", std::string(kTag) + kFraming, false},
                         }),
                         [](const testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.name); });

// The casts pick the Binary and ReadableFile overloads, and each must return false for null.
TEST(IsAESEncrypted, NullAndShortenedBuffers) {
    EXPECT_FALSE(KeyManager::IsAESEncrypted(static_cast<VDataType::Binary*>(nullptr)));
    EXPECT_FALSE(KeyManager::IsAESEncrypted(static_cast<VFileSystem::ReadableFile*>(nullptr)));
    // The current size counts, not the full size.
    BinaryPtr data = MakeBinary(kFraming + kTag);
    // Shortening by one leaves 42 bytes, one short of the 43 that the table shows is needed.
    data->Shorten(1);
    EXPECT_FALSE(KeyManager::IsAESEncrypted(data.get()));
    data->RestoreFullSize();
    EXPECT_TRUE(KeyManager::IsAESEncrypted(data.get()));
}

// positionBefore is set before the call, and positionAfter is where the file must stand
// afterwards.
struct FileCase {
    const char* name;
    std::string bytes;
    std::int64_t positionBefore;
    bool recognised;
    std::int64_t positionAfter;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class IsAESEncryptedFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(IsAESEncryptedFile, ReadsFortyFourBytesAtThePositionAndRewinds) {
    const FileCase& c = GetParam();
    vtkm_test::TempDir dir;
    vtkm_test::WriteFile(dir / "f", c.bytes);
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile((dir / "f").wstring().c_str());
    file->SetPosition(c.positionBefore);
    EXPECT_EQ(KeyManager::IsAESEncrypted(file.get()), c.recognised);
    EXPECT_EQ(file->GetPosition(), c.positionAfter);
}

// In this table every file of 44 bytes or more ends at position 0 whatever the answer, so the
// 100-byte case moves from 3 to 0. In TagAt24FromPosition10 the tag lies at file offset 34, which
// is 24 past position 10. In the last case the tag lies at offset 24, only 14 past position 10, so
// it is missed.
INSTANTIATE_TEST_SUITE_P(
    Table, IsAESEncryptedFile,
    ::testing::ValuesIn(std::vector<FileCase>{
        // Below 44 bytes the file is neither read nor moved.
        {"FortyThreeBytesWithTheTag", kFraming + kTag, 5, false, 5},
        {"EmptyFile", "", 0, false, 0},
        {"FortyFourBytesWithTheTag", kFraming + kTag + "x", 0, true, 0},
        {"FortyFourBytesWithoutTheTag", kFraming + "VLTN_ENCRYPT_VER_11x", 0, false, 0},
        {"LongFileWithoutTheTagFromPosition3", std::string(100, 'a'), 3, false, 0},
        // The 44 bytes are read where the file stands, not at its start.
        {"TagAt24FromPosition10", std::string(10, 'z') + kFraming + kTag + std::string(50, 'z'), 10, true, 0},
        {"TagAt24FromTheStartReadFromPosition10", kFraming + kTag + std::string(50, 'z'), 10, false, 0},
    }),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The file holds 24 + 19 + 40 = 83 bytes, so from position 60 only 23 remain. Unlike a file that
// is short overall, this throws rather than returning false.
TEST(IsAESEncrypted, AFileTooShortBehindItsPositionThrows) {
    vtkm_test::TempDir dir;
    vtkm_test::WriteFile(dir / "f", kFraming + kTag + std::string(40, 'x'));
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile((dir / "f").wstring().c_str());
    file->SetPosition(60);
    const Outcome outcome = Catch([&] { KeyManager::IsAESEncrypted(file.get()); });
    EXPECT_EQ(outcome.thrown, Thrown::OtherMessage);
}

// Both the stream form (EncryptContents) and the whole-file form (EncryptFile) must be recognised,
// in memory and on disk.
TEST(IsAESEncrypted, RecognisesTheEncryptorsOutputsButNotTheirTexts) {
    KeyStore store;
    EncryptorPtr e = store.Encryptor(store.key());

    // Stream form, in memory and in a file.
    BinaryPtr streamForm = EncryptContents(*e, "stream contents");
    ASSERT_NE(streamForm, nullptr);
    EXPECT_TRUE(KeyManager::IsAESEncrypted(streamForm.get()));
    vtkm_test::WriteFile(store / "stream.enc", Str(*streamForm));
    EXPECT_TRUE(
        KeyManager::IsAESEncrypted(VFileSystem::CreateReadableFile((store / "stream.enc").wstring().c_str()).get()));

    // Whole-file form, as a file and as a buffer.
    vtkm_test::WriteFile(store / "plain", "file contents");
    ASSERT_EQ(e->EncryptFile((store / "plain").wstring().c_str(), (store / "file.enc").wstring().c_str()), S_OK);
    EXPECT_TRUE(
        KeyManager::IsAESEncrypted(VFileSystem::CreateReadableFile((store / "file.enc").wstring().c_str()).get()));
    EXPECT_TRUE(KeyManager::IsAESEncrypted(MakeBinary(vtkm_test::ReadFile(store / "file.enc")).get()));

    // Neither plain files nor hex texts.
    EXPECT_FALSE(
        KeyManager::IsAESEncrypted(VFileSystem::CreateReadableFile((store / "plain").wstring().c_str()).get()));
    // The 45-character plaintext makes the encrypted text longer than 44 characters, so the false
    // below comes from its content, not its size.
    const std::wstring text = e->EncryptString(L"a string long enough to fill forty-four bytes", 0).str();
    // Each wide character is copied into one byte, giving a buffer that holds the text.
    const std::string narrow(text.begin(), text.end());
    EXPECT_FALSE(KeyManager::IsAESEncrypted(MakeBinary(narrow).get()));
}

}  // namespace
