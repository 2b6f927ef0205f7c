/*
 * Runs a TimedMessageList against the manual clock of TestServices, so time moves just by the
 * advance calls and the moment of expiry can be checked to the millisecond. Adding a text shows it
 * or queues it behind the one on show, and removing it lets it live out two seconds counted from
 * its own start. The tests then follow which message is active, how often the change signal fires
 * and how many timers the scheduler still holds. The last tests check the wording of the feedback
 * messages and the view that mirrors the list's active text.
 */
#include "FeedbackMessages.h"
#include "FeedbackView.h"
#include "TestServices.h"
#include "TimedMessageList.h"

#include <QSignalSpy>
#include <QTest>

using ObjectCapture::Feedback;

class TimedMessageListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installTestLocalization(); }

    // The removal comes 0 ms after the add, so the list gives the message an end time and a timer
    // instead of dropping it.
    void messageThatComesAndGoesAtOnceStaysTwoSeconds()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        QSignalSpy changed(&list, &TimedMessageList::activeMessageChanged);
        list.add(QStringLiteral("Move Closer"));
        list.remove(QStringLiteral("Move Closer"));
        QCOMPARE(list.activeMessageText(), QStringLiteral("Move Closer"));
        QVERIFY(list.hasPendingTimer());
        // 1999 ms is one short of the minimum, so the message is still there. The next millisecond
        // reaches 2000 and fires the expiry.
        services.scheduler.advance(std::chrono::milliseconds(1999));
        QVERIFY(list.hasActiveMessage());
        services.scheduler.advance(std::chrono::milliseconds(1));
        QVERIFY(!list.hasActiveMessage());
        QVERIFY(list.messages().isEmpty());
        QVERIFY(!list.hasPendingTimer());
        QCOMPARE(services.scheduler.pendingCount(), 0);
        // One signal for the message appearing and one for it going. The removal in between
        // changes nothing on screen and must not signal.
        QCOMPARE(changed.count(), 2);
    }

    // At 5 s the message is past its two seconds, so the removal takes effect inside the call and
    // needs no timer.
    void longLastingMessageGoesWithinRemove()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        list.add(QStringLiteral("Move slower"));
        services.scheduler.advanceSeconds(5);
        // A message nobody has removed has no end time, so no timer runs however long it stays.
        QVERIFY(!list.hasPendingTimer());
        list.remove(QStringLiteral("Move slower"));
        QVERIFY(!list.hasActiveMessage());
        QVERIFY(list.messages().isEmpty());
        QVERIFY(!list.hasPendingTimer());
    }

    // A starts at 0 s and B at 0.5 s; both are removed at 0.5 s. A therefore ends at 2 s and B at
    // 2.5 s.
    void nextMessageBecomesActiveWhenFirstExpires()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        QSignalSpy changed(&list, &TimedMessageList::activeMessageChanged);
        list.add(QStringLiteral("A"));
        services.scheduler.advanceSeconds(0.5);
        list.add(QStringLiteral("B"));
        QCOMPARE(list.activeMessageText(), QStringLiteral("A"));
        list.remove(QStringLiteral("A"));
        list.remove(QStringLiteral("B")); // B ends 2 s after its own start, at 2.5 s
        services.scheduler.advanceSeconds(1.5);
        QCOMPARE(list.activeMessageText(), QStringLiteral("B"));
        // The clock stands at 2 s, so B's start is still 0.5 s, the time it was added and not the
        // time it became active. That leaves B just half a second on show.
        QCOMPARE(list.activeMessage()->startTime, services.scheduler.now().addMSecs(-1500));
        QVERIFY(list.hasPendingTimer());
        services.scheduler.advanceSeconds(0.5);
        QVERIFY(!list.hasActiveMessage());
        // A appears, B takes over, then nothing is left: three changes. Adding B behind A is not
        // one.
        QCOMPARE(changed.count(), 3);
    }

    void removingUnknownTextChangesNothing()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        list.add(QStringLiteral("A"));
        // Attached after the add, so the signal for A appearing is not counted.
        QSignalSpy changed(&list, &TimedMessageList::activeMessageChanged);
        list.remove(QStringLiteral("B"));
        QCOMPARE(changed.count(), 0);
        QVERIFY(!list.hasPendingTimer());
        QCOMPARE(list.messages().size(), 1);
        // An unset end time shows that A was not marked for expiry by the removal of another text.
        QVERIFY(!list.messages().first().endTime);
    }

    // The removal at 0.5 s sets A's end to 2 s; the second add at 1.5 s comes before that and
    // clears it.
    void addingAgainCancelsExpiry()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        list.add(QStringLiteral("A"));
        const QUuid id = list.activeMessage()->id;
        const QDateTime started = list.activeMessage()->startTime;
        QSignalSpy changed(&list, &TimedMessageList::activeMessageChanged);
        services.scheduler.advanceSeconds(0.5);
        list.remove(QStringLiteral("A"));
        services.scheduler.advanceSeconds(1.0);
        list.add(QStringLiteral("A"));
        QVERIFY(!list.hasPendingTimer());
        services.scheduler.advanceSeconds(10);
        QCOMPARE(list.messages().size(), 1);
        // Same id and start time: the second add revives the existing entry instead of making a
        // new one, so the view sees no change.
        QCOMPARE(list.activeMessage()->id, id);
        QCOMPARE(list.activeMessage()->startTime, started);
        QCOMPARE(changed.count(), 0);
    }

    void onlyOneTimerForTheEarliestExpiry()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        list.add(QStringLiteral("A"));
        list.add(QStringLiteral("B"));
        services.scheduler.advanceSeconds(3);
        list.remove(QStringLiteral("B"));
        QCOMPARE(list.messages().size(), 1); // B was older than 2 s: gone at once
        list.remove(QStringLiteral("A"));
        QVERIFY(list.messages().isEmpty());
        list.add(QStringLiteral("C"));
        list.remove(QStringLiteral("C")); // ends at 5 s
        services.scheduler.advanceSeconds(1);
        list.add(QStringLiteral("D"));
        list.remove(QStringLiteral("D")); // ends at 6 s
        // C and D both wait to expire, yet one timer is pending, set for C's end at 5 s. It is set
        // again for D once C has gone.
        QCOMPARE(services.scheduler.pendingCount(), 1);
        services.scheduler.advanceSeconds(1); // C expires, D becomes active
        QCOMPARE(list.activeMessageText(), QStringLiteral("D"));
        QCOMPARE(services.scheduler.pendingCount(), 1);
        services.scheduler.advanceSeconds(1);
        QVERIFY(!list.hasActiveMessage());
        QCOMPARE(services.scheduler.pendingCount(), 0);
    }

    // A null QString marks feedback that has no message; the rows with text give the exact
    // wording.
    void feedbackTexts_data()
    {
        QTest::addColumn<Feedback>("feedback");
        QTest::addColumn<QString>("text");
        QTest::newRow("objectTooClose") << Feedback::objectTooClose << "Move Farther Away";
        QTest::newRow("objectTooFar") << Feedback::objectTooFar << "Move Closer";
        QTest::newRow("movingTooFast") << Feedback::movingTooFast << "Move slower";
        QTest::newRow("environmentLowLight") << Feedback::environmentLowLight << "More Light Required";
        QTest::newRow("environmentTooDark") << Feedback::environmentTooDark << "More Light Required";
        QTest::newRow("outOfFieldOfView") << Feedback::outOfFieldOfView << "Aim at your object";
        QTest::newRow("overCapturing") << Feedback::overCapturing << QString();
        QTest::newRow("objectNotFlippable") << Feedback::objectNotFlippable << QString();
        QTest::newRow("other") << Feedback::other << QString();
    }

    // The null text must match an empty optional, so a feedback kind that gains or loses its
    // message fails here before any wording is compared.
    void feedbackTexts()
    {
        QFETCH(Feedback, feedback);
        QFETCH(QString, text);
        const std::optional<QString> message = FeedbackMessages::messageFor(feedback);
        QCOMPARE(message.has_value(), !text.isNull());
        if (message)
            QCOMPARE(*message, text);
    }

    void passGuidanceTexts()
    {
        QCOMPARE(FeedbackMessages::moveSlowlyAroundObject(), QStringLiteral("Move slowly around your object."));
        QCOMPARE(FeedbackMessages::flipObjectAndMoveAround(), QStringLiteral("Flip object on its side and move around."));
        QCOMPARE(FeedbackMessages::moveLowAndCaptureAgain(), QStringLiteral("Move low and capture again."));
        QCOMPARE(FeedbackMessages::moveAboveObjectAndCaptureAgain(),
                 QStringLiteral("Move above your object and capture again."));
    }

    // The message is added before the view gets the list, so the view must pick up the current
    // text when it is attached, not wait for the next signal.
    void feedbackViewShowsActiveText()
    {
        TestServices services;
        TimedMessageList list(services.scheduler);
        FeedbackView view;
        QSignalSpy changed(&view, &FeedbackView::textChanged);
        list.add(QStringLiteral("Move Closer"));
        view.setMessageList(&list);
        QVERIFY(view.isShowingMessage());
        QCOMPARE(view.text(), QStringLiteral("Move Closer"));
        list.add(QStringLiteral("Move slower"));
        // The single change is the attachment. The second message waits behind the first and must
        // not touch the view.
        QCOMPARE(changed.count(), 1);
        list.remove(QStringLiteral("Move Closer"));
        services.scheduler.advanceSeconds(2);
        QCOMPARE(view.text(), QStringLiteral("Move slower"));
        // This message is exactly 2 s old now, so it goes inside the call and brings the third
        // change.
        list.remove(QStringLiteral("Move slower"));
        QVERIFY(!view.isShowingMessage());
        QCOMPARE(view.text(), QString());
        QCOMPARE(changed.count(), 3);
    }
};

// The tests open no window, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TimedMessageListTest)
#include "tst_timed_message_list.moc"
