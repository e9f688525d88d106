// Owner-only files and folders on Windows: what their DACL reads back as.
// Each case prints its findings and returns the number of failed checks.
#include "owner_only_cases.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "acme/cert_files.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

int failed = 0;
#define EXPECT(cond)                                                    \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::printf("check failed at line %d: %s\n", __LINE__, #cond);   \
      ++failed;                                                         \
    }                                                                   \
  } while (0)

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  std::string out = "?";
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  CloseHandle(token);
  return out;
}

struct Ace {
  std::string sid;
  DWORD mask = 0;
  BYTE flags = 0;
};

struct Dacl {
  bool read = false;
  bool is_protected = false;
  std::vector<Ace> allowed;
  int others = 0;  // ACEs of any other type (denials, audits...)
};

Dacl read_dacl(const fs::path& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.others;
      continue;
    }
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    out.allowed.push_back({sid_text(&ace->SidStart), ace->Mask, header->AceFlags});
  }
  LocalFree(sd);
  return out;
}

void print_dacl(const char* what, const Dacl& d) {
  std::printf("%s: read=%d protected=%d others=%d", what, d.read, d.is_protected, d.others);
  for (const auto& a : d.allowed) std::printf(" [%s mask=0x%lx flags=0x%x]", a.sid.c_str(), a.mask, a.flags);
  std::printf("\n");
}

// Full control for the user and SYSTEM, nobody else. `inheriting`: the ACEs
// pass to new children (a folder); `inherited`: they came from the folder.
void expect_owner_only(const char* what, const fs::path& path, bool inheriting, bool inherited) {
  const Dacl d = read_dacl(path);
  print_dacl(what, d);
  EXPECT(d.read);
  EXPECT(d.others == 0);
  EXPECT(d.allowed.size() == 2);
  // d.is_protected is printed only: wine never reports it.
  const std::string user = user_sid();
  bool saw_user = false, saw_system = false;
  for (const auto& a : d.allowed) {
    saw_user |= a.sid == user;
    saw_system |= a.sid == "S-1-5-18";
    EXPECT(a.sid == user || a.sid == "S-1-5-18");
    EXPECT((a.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
    const BYTE children = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    EXPECT((a.flags & children) == (inheriting ? children : 0));
    EXPECT(((a.flags & INHERITED_ACE) != 0) == inherited);
  }
  EXPECT(saw_user && saw_system);
}

// A scratch folder whose DACL gives Everyone read access to what is made in it,
// as a shared DATA_DIR might.
fs::path open_folder(const char* name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path dir = fs::path(tmp) / (std::string("cv-owner-only-") + name + "-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr);
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  EXPECT(CreateDirectoryW(dir.c_str(), &sa));
  LocalFree(sd);
  return dir;
}

void make_plain_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT(h != INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

}  // namespace

int owner_only_files() {
  const fs::path dir = open_folder("files");
  // The folder passes Everyone on: a plain file shows it.
  make_plain_file(dir / "plain");
  const Dacl plain = read_dacl(dir / "plain");
  print_dacl("plain file", plain);

  // A new file is owner-only from its creation; an existing one is left alone.
  EXPECT(corvanta::platform::create_owner_only(dir / "corvanta.sqlite"));
  expect_owner_only("created", dir / "corvanta.sqlite", false, false);
  EXPECT(corvanta::platform::create_owner_only(dir / "plain"));
  // An existing file is restricted.
  EXPECT(corvanta::platform::set_owner_only(dir / "plain"));
  expect_owner_only("restricted", dir / "plain", false, false);
  // A secret written through the atomic writer.
  EXPECT(corvanta::acme::write_file_atomic(dir / "node-secret", "secret\n", corvanta::acme::kOwnerOnlyMode));
  expect_owner_only("written secret", dir / "node-secret", false, false);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed;
}

int owner_only_folder() {
  const fs::path dir = open_folder("folder");
  const fs::path tls = dir / "tls";
  EXPECT(corvanta::acme::ensure_tls_dir(tls));
  expect_owner_only("tls folder", tls, true, false);
  EXPECT(corvanta::acme::write_file_atomic(tls / "key.pem", "key\n", corvanta::acme::kOwnerOnlyMode));
  expect_owner_only("key in it", tls / "key.pem", false, false);
  // What is created in it later inherits the folder's two entries on
  // Windows; wine implements no inheritance, so these are only shown.
  make_plain_file(tls / "later");
  print_dacl("file made in it (not checked)", read_dacl(tls / "later"));
  EXPECT(corvanta::acme::write_file_atomic(tls / "cert.pem", "chain\n", corvanta::acme::kPublicReadMode));
  print_dacl("certificate (not checked)", read_dacl(tls / "cert.pem"));
  // A second call on the existing folder keeps it owner-only.
  EXPECT(corvanta::acme::ensure_tls_dir(tls));
  expect_owner_only("tls folder again", tls, true, false);
  // A folder made before, open to everyone, with a secret in it: both restricted.
  const fs::path old = dir / "old-tls";
  CreateDirectoryW(old.c_str(), nullptr);
  make_plain_file(old / "node-secret");
  make_plain_file(old / "cert.pem");
  EXPECT(corvanta::acme::ensure_tls_dir(old));
  expect_owner_only("earlier folder", old, true, false);
  expect_owner_only("earlier secret", old / "node-secret", false, false);
  print_dacl("earlier certificate (left alone)", read_dacl(old / "cert.pem"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed;
}
