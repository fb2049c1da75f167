// The host identity's life in a store folder, checked with OpenSSL's own
// certificate parser rather than the code under test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "common/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/host/trust/tls_test_util.h"

namespace sorvane {
namespace {

using test::TempDir;
using test::TlsLogCapture;

constexpr int64_t kDayMs = 86'400'000;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

class IdentityLifecycle : public ::testing::Test {
protected:
    std::string folder() const { return identity_store_folder(dir_.path()); }

    TlsIdentity start(TrustStatus& status) {
        auto store = platform::make_certificate_store(folder());
        return TlsIdentity::load_or_create(kHostIdentityName, *store, clock_, status);
    }

    std::vector<std::string> files_starting(const std::string& prefix) const {
        std::vector<std::string> names, out;
        platform::list_directory(folder(), names);
        for (auto& n : names)
            if (n.rfind(prefix, 0) == 0) out.push_back(platform::join_path(folder(), n));
        return out;
    }
    std::string key_file() const {
        auto keys = files_starting("key-");
        return keys.size() == 1 ? keys[0] : std::string();
    }

    static X509Ptr parse_pem(const std::string& path) {
        const std::string pem = test::read_all(path);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return cert;
    }

    static std::string fingerprint_hex(X509* cert) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        unsigned char md[32];
        unsigned int len = 0;
        EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
        OPENSSL_free(der);
        return to_hex(md, len);
    }

    // The certificate file whose SHA-256 is fp.
    X509Ptr certificate_with(const Fingerprint& fp) const {
        for (const auto& path : files_starting("cert-")) {
            X509Ptr cert = parse_pem(path);
            if (cert && fingerprint_hex(cert.get()) == to_hex(fp)) return cert;
        }
        return nullptr;
    }

    TempDir dir_;
    sim::ManualClock clock_;
    TlsLogCapture log_;
};

TEST_F(IdentityLifecycle, SecondStartReusesTheIdentityAndKeepsTheKeyPrivate) {
    TrustStatus first_status;
    const TlsIdentity first = start(first_status);
    ASSERT_TRUE(first.valid());
    EXPECT_NE(first.fingerprint(), Fingerprint{});

    TrustStatus second_status;
    const TlsIdentity second = start(second_status);
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(to_hex(second.fingerprint()), to_hex(first.fingerprint()));
    EXPECT_FALSE(first_status.snapshot().tls_renewed);
    EXPECT_FALSE(second_status.snapshot().tls_renewed);
    EXPECT_EQ(log_.count_containing("YENI TLS KIMLIGI"), 0u);

    // The fingerprint is the SHA-256 of the stored certificate's DER.
    ASSERT_NE(certificate_with(first.fingerprint()), nullptr);
    EXPECT_EQ(files_starting("cert-").size(), 1u);

    struct stat st{};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_FALSE(key_file().empty());
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string key_pem = test::read_all(key_file());
    EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "PKCS#8 expected";
}

TEST_F(IdentityLifecycle, CertificateCarriesTheIdentityProfile) {
    TrustStatus status;
    const TlsIdentity identity = start(status);
    ASSERT_TRUE(identity.valid());
    X509Ptr cert = certificate_with(identity.fingerprint());
    ASSERT_NE(cert, nullptr);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Sorvane Host TLS Identity");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    // Validity: ten days back from now, 3660 days long.
    const time_t now = static_cast<time_t>(clock_.wall_ms() / 1000);
    int days = 0, secs = 0;
    time_t expected_start = now - 10 * 86'400;
    ASN1_TIME* start_ref = ASN1_TIME_set(nullptr, expected_start);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start_ref, X509_get0_notBefore(cert.get())), 1);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(secs, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 3660);
    EXPECT_EQ(secs, 0);
    ASN1_TIME_free(start_ref);

    // ECDSA P-256, signed with SHA-256, and the signature checks out.
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64] = {};
    size_t group_len = 0;
    EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);

    // Key usage: digital signature only, critical. Extended key usage: server
    // and client authentication, not critical.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    const int ku = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1);
    ASSERT_GE(ku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), ku)), 1);
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    const int eku = X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1);
    ASSERT_GE(eku, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), eku)), 0);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
}

TEST_F(IdentityLifecycle, LostOrDamagedKeyRenewsOnceAndTheRenewalIsKept) {
    TrustStatus status1;
    const TlsIdentity original = start(status1);
    ASSERT_TRUE(original.valid());

    struct Case {
        const char* what;
        std::function<void(const std::string& key_path)> damage;
        uint32_t error;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& p) { platform::remove_file(p); }, static_cast<uint32_t>(ENOENT)},
        {"corrupted", [](const std::string& p) { test::write_all(p, "-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
         static_cast<uint32_t>(EBADMSG)},
        // A valid key that belongs to another certificate: loading it alone
        // would report a usable identity whose every handshake fails.
        {"foreign",
         [](const std::string& p) {
             EVP_PKEY* other = EVP_EC_gen("P-256");
             BIO* bio = BIO_new(BIO_s_mem());
             PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
             char* data = nullptr;
             const long n = BIO_get_mem_data(bio, &data);
             test::write_all(p, std::string(data, static_cast<size_t>(n)));
             BIO_free(bio);
             EVP_PKEY_free(other);
         },
         static_cast<uint32_t>(EKEYREJECTED)},
    };

    Fingerprint previous = original.fingerprint();
    size_t certificates = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage(key_file());
        const size_t renewal_lines = log_.count_containing("YENI TLS KIMLIGI");

        TrustStatus renewed_status;
        const TlsIdentity renewed = start(renewed_status);
        ASSERT_TRUE(renewed.valid());
        EXPECT_NE(renewed.fingerprint(), previous);
        const TrustStatusRecord rec = renewed_status.snapshot();
        EXPECT_TRUE(rec.tls_renewed);
        EXPECT_EQ(rec.tls_error, c.error);
        EXPECT_EQ(log_.count_containing("YENI TLS KIMLIGI"), renewal_lines + 1);
        EXPECT_NE(log_.last_containing("YENI TLS KIMLIGI").find("(GetLastError=" + std::to_string(c.error) + ")"),
                  std::string::npos);
        // The old certificate stays where it was.
        EXPECT_EQ(files_starting("cert-").size(), ++certificates);

        // The next start finds the renewed identity and renews nothing.
        TrustStatus third_status;
        const TlsIdentity third = start(third_status);
        ASSERT_TRUE(third.valid());
        EXPECT_EQ(to_hex(third.fingerprint()), to_hex(renewed.fingerprint()));
        EXPECT_FALSE(third_status.snapshot().tls_renewed);
        previous = renewed.fingerprint();
    }
}

// The clock went back between two starts, so the certificate left behind by
// a renewal looks newer than the renewed one. Its key is gone (the key name
// now holds the renewed key); the renewed certificate must still be found,
// and it must actually work in a handshake.
TEST_F(IdentityLifecycle, MatchingCertificateWinsOverANewerOrphan) {
    TrustStatus s1;
    const TlsIdentity first = start(s1);
    ASSERT_TRUE(first.valid());

    clock_.set_wall_ms(clock_.wall_ms() - 30 * kDayMs);
    platform::remove_file(key_file());
    TrustStatus s2;
    const TlsIdentity renewed = start(s2);
    ASSERT_TRUE(renewed.valid());
    ASSERT_TRUE(s2.snapshot().tls_renewed);

    TrustStatus s3;
    const TlsIdentity third = start(s3);
    ASSERT_TRUE(third.valid());
    EXPECT_EQ(to_hex(third.fingerprint()), to_hex(renewed.fingerprint()));
    EXPECT_FALSE(s3.snapshot().tls_renewed);

    test::OneConnectionServer server(third);
    auto clock = platform::make_system_clock();
    viewer::TlsClient client(*clock);
    ASSERT_TRUE(client.connect(server.endpoint(), third.fingerprint(), nullptr)) << client.last_error();
    EXPECT_TRUE(server.join());
}

TEST_F(IdentityLifecycle, UnusableStoreGivesNoIdentity) {
    // The store's folder cannot be made: a file stands where it should be.
    test::write_all(folder(), "not a folder");
    TrustStatus status;
    const TlsIdentity identity = start(status);
    EXPECT_FALSE(identity.valid());
    EXPECT_EQ(identity.fingerprint(), Fingerprint{});
    EXPECT_EQ(log_.count_containing("[tls] CertOpenStore(MY) failed: "), 1u);
    EXPECT_FALSE(status.snapshot().tls_renewed);
}

TEST(ViewerIdentity, KeptInTheStateFolderAndRemadeWhenItsKeyIsLost) {
    TempDir dir;
    sim::ManualClock clock;
    const std::string state = platform::join_path(dir.path(), "viewer");
    std::string error;
    auto first = viewer::ViewerIdentity::load_or_create(state, clock, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_TRUE(first->created());
    auto second = viewer::ViewerIdentity::load_or_create(state, clock, error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_FALSE(second->created());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());

    struct stat st{};
    const std::string key = platform::join_path(state, viewer::kViewerKeyFile);
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    platform::remove_file(key);
    auto third = viewer::ViewerIdentity::load_or_create(state, clock, error);
    ASSERT_NE(third, nullptr) << error;
    EXPECT_TRUE(third->created());
    EXPECT_NE(third->fingerprint(), first->fingerprint());
}

TEST(Fingerprint, HexIsLowercaseWithoutSeparators) {
    Fingerprint fp{};
    for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(0xF0 + i);
    const std::string text = to_hex(fp);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 8), "f0f1f2f3");
    EXPECT_EQ(text.substr(56), "0c0d0e0f");
}

}  // namespace
}  // namespace sorvane
