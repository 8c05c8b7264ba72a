#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

using qv::UuidBytes;

TEST(UuidV4, VersionVariantAndTextAcrossManyBlocks) {
  // Enough ids to run through many refills of the per-thread block.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const UuidBytes u = qv::uuid_v4_bytes();
    EXPECT_EQ(u[6] >> 4, 4) << i;
    EXPECT_EQ(u[8] & 0xc0, 0x80) << i;
    const std::string text = qv::uuid_text(u);
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[8], '-');
    EXPECT_EQ(text[23], '-');
    EXPECT_EQ(qv::parse_uuid(text), u);
    EXPECT_TRUE(seen.insert(text).second) << "repeated id " << text;
  }
}

TEST(UuidV4, AppendUuidTextKeepsWhatWasThere) {
  const UuidBytes u = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  std::string out = "exec_";
  qv::append_uuid_text(out, u);
  EXPECT_EQ(out, "exec_00112233-4455-4677-8899-aabbccddeeff");
}

// A forked child must not hand out the ids its parent still holds in its buffer.
TEST(UuidV4, ForkedChildDrawsFreshBytes) {
  (void)qv::uuid_v4_bytes();  // the parent's buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const UuidBytes u = qv::uuid_v4_bytes();
    const bool ok = write(fds[1], u.data(), u.size()) == static_cast<ssize_t>(u.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  UuidBytes from_child{};
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()),
            static_cast<ssize_t>(from_child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const UuidBytes next_in_parent = qv::uuid_v4_bytes();
  EXPECT_NE(from_child, next_in_parent);
}

}  // namespace
