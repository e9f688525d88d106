/*
 * Gives the certificate tests their surroundings: a scratch folder per test, small file helpers, a
 * way to run a coroutine to its end, and a generator of self-signed certificates. Failed checks
 * inside the helpers are recorded through gtest, so the helpers belong inside a running test.
 */
#pragma once
// Small helpers of the certificate tests: scratch folders, file peeks, a
// self-signed certificate made on the spot, and running a coroutine.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cv::acme_test {

namespace fs = std::filesystem;

// The folder name joins the process id and the test name, so parallel test processes stay apart.
// Two objects alive in the same test would share one folder. Leftovers under that name are cleared
// first, and the destructor removes the folder.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("cv-certs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void put(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before put
  // returns. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// Lists one level, in no fixed order, so sort the names before comparing several.
inline std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

template <class T>
inline T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> op) {
  // Blocks the caller and rethrows what the coroutine throws. Calling it from the pool's only
  // thread would wait forever.
  return boost::asio::co_spawn(pool, std::move(op), boost::asio::use_future).get();
}

// A self-signed EC P-256 certificate made here, with its PKCS#8 key.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// not_after is in Unix seconds, and validity starts 400 days (34,560,000 seconds) earlier. The dns
// names go into the subject alternative name alone; the common name is "test" either way.
inline TestCert make_cert(const std::vector<std::string>& dns, std::int64_t not_after, bool with_san = true) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The stored number is one less than the version: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_after - 86400 * 400));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (with_san) {
    std::string san;
    // {"a.test", "b.test"} becomes "DNS:a.test,DNS:b.test".
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    EXPECT_NE(ext, nullptr);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, because the signature covers all the fields set above.
  X509_sign(x, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  out.cert_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace cv::acme_test
