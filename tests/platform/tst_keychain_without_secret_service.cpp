#include "KeychainCredentialStore.h"
#include "Logging.h"

#include <QTest>

// Started with a session bus address nothing listens on (see CMakeLists.txt): the store
// must refuse rather than fall back to a plain file.
class KeychainWithoutSecretServiceTest : public QObject {
    Q_OBJECT

private slots:
    void keepsNothingAndSaysSo();
};

void KeychainWithoutSecretServiceTest::keepsNothingAndSaysSo()
{
    auto sink = std::make_shared<CapturingLogSink>();
    Logging logging("com.elomir.capture", sink);
    const QString secret = "never-on-disk-1234";
    KeychainCredentialStore store("com.elomir.capture.nobus", logging.logger("CredentialStore"), {"APIKey"});
    const auto result = store.write("APIKey", secret);
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QVERIFY(!store.read("APIKey"));
    QVERIFY(!sink->messages().isEmpty());
    for (const QString &message : sink->messages())
        QVERIFY(!message.contains(secret));
}

QTEST_GUILESS_MAIN(KeychainWithoutSecretServiceTest)
#include "tst_keychain_without_secret_service.moc"
