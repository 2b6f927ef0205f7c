/*
 * Turns flips of the recorder's boolean properties into an ordered list of outcomes. The
 * constructor looks each property up by name, keeps those the recorder has, and ties their notify
 * signals to one slot that compares every kept flag with its last reading.
 */
#include "UploadOutcomes.h"

#include <QMetaProperty>

UploadOutcomes::UploadOutcomes(QObject *recorder) : recorder_(recorder)
{
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("flagChanged()"));
    const QList<QPair<QByteArray, QString>> known{{"uploadCompleted", QStringLiteral("complete")},
                                                  {"showNoSlotAvailableAlert", QStringLiteral("refused")},
                                                  {"showUploadFailedAlert", QStringLiteral("failed")}};
    for (const auto &[property, outcome] : known) {
        const int index = recorder->metaObject()->indexOfProperty(property.constData());
        if (index < 0)
            continue;
        const QMetaProperty meta = recorder->metaObject()->property(index);
        flags_.append({property, outcome});
        // A flag already true here counts as seen and must fall before it can give an outcome.
        last_.insert(property, meta.read(recorder).toBool());
        connect(recorder, meta.notifySignal(), this, slot);
    }
}

void UploadOutcomes::flagChanged()
{
    // The slot is not told which flag changed, so it checks them all.
    for (const auto &[property, outcome] : std::as_const(flags_)) {
        const bool now = recorder_->property(property.constData()).toBool();
        if (now && !last_.value(property))
            outcomes_ << outcome;
        last_.insert(property, now);
    }
}
