/*
 * Writes a value to the keyring through one store object, then reads and removes it through a
 * second one and confirms with a third that it is gone. The log is searched for the value at the
 * end.
 */
#include "KeychainCredentialStore.h"
#include "Logging.h"

#include <QTest>
#include <QUuid>

// Runs against the real Secret Service of the test session (gnome-keyring).
class KeychainCredentialStoreTest : public QObject {
    Q_OBJECT

private slots:
    void valuesSurviveIntoTheNextStart();
};

void KeychainCredentialStoreTest::valuesSurviveIntoTheNextStart()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs the test session's D-Bus and keyring (scripts/with-test-session)");
    // A fresh service name for each run keeps entries of earlier runs out of the way; the first
    // read has to find nothing.
    const QString service = "com.elomir.capture.test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto sink = std::make_shared<CapturingLogSink>();
    Logging logging("com.elomir.capture", sink);
    const QString secret = "s3cr3t-key-value";
    {
        // The block destroys this store before the next is built, so the value can't come from
        // this object's memory.
        KeychainCredentialStore store(service, logging.logger("CredentialStore"), {"APIKey"});
        QVERIFY(store.isAvailable());
        QVERIFY(!store.read("APIKey"));
        QVERIFY(store.write("APIKey", secret).ok);
        QCOMPARE(store.read("APIKey").value_or(QString()), secret);
    }
    {
        KeychainCredentialStore store(service, logging.logger("CredentialStore"), {"APIKey"});
        QCOMPARE(store.read("APIKey").value_or(QString()), secret);
        QVERIFY(store.remove("APIKey").ok);
        QVERIFY(!store.read("APIKey"));
    }
    KeychainCredentialStore store(service, logging.logger("CredentialStore"), {"APIKey"});
    QVERIFY(!store.read("APIKey"));
    for (const QString &message : sink->messages())
        QVERIFY(!message.contains(secret));
}

QTEST_GUILESS_MAIN(KeychainCredentialStoreTest)
#include "tst_keychain_credential_store.moc"
