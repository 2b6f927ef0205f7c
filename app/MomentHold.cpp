/*
 * Stops the application at one chosen moment of its flow. For an image moment it listens to the
 * shot count of the model's capture sessions. For a reconstruction moment it wraps the session
 * factory, so that outputs pass through reconstructionOutput() before they reach their reader.
 * Both ways end in hold(), which does not return. The hold, and the engine behind a wrapped
 * factory, must outlive what uses them.
 */
#include "MomentHold.h"

#include "AppDataModel.h"

#include <QRegularExpression>

#include <csignal>
#include <unistd.h>

namespace {

// A session whose outputs are read by the hold first and then handed on, unchanged and
// in order, to whoever reads the session.
class WatchedSession final : public QObject, public Photogrammetry::Session {
public:
    WatchedSession(std::unique_ptr<Photogrammetry::Session> inner, MomentHold &hold) : inner_(std::move(inner)), hold_(hold) {}

    // Each call takes the inner stream and starts a relay on it, and the reader gets the second
    // stream that the relay fills.
    Photogrammetry::OutputStream outputs() override
    {
        source_ = inner_->outputs();
        relay();
        return relayed_;
    }
    void process(const std::vector<Photogrammetry::Request> &requests) override { inner_->process(requests); }
    void cancel() override { inner_->cancel(); }

private:
    void relay()
    {
        // Asks for one item and asks again after passing an output on, which keeps the order. An
        // error or the end is forwarded and stops the chain.
        source_.next(this, [this](Photogrammetry::OutputStream::Item item) {
            if (auto *output = std::get_if<Photogrammetry::Output>(&item)) {
                // Comes before the push: when this output is the moment, the process stops with
                // the reader not yet having seen it.
                hold_.reconstructionOutput(*output);
                relayed_.push(*output);
                relay();
            } else if (auto *error = std::get_if<Photogrammetry::OutputStream::Error>(&item)) {
                relayed_.fail(error->message);
            } else {
                relayed_.finish();
            }
        });
    }

    std::unique_ptr<Photogrammetry::Session> inner_;
    MomentHold &hold_;
    Photogrammetry::OutputStream source_;
    Photogrammetry::OutputStream relayed_;
};

class WatchedFactory final : public Photogrammetry::SessionFactory {
public:
    WatchedFactory(Photogrammetry::SessionFactory &engine, MomentHold &hold) : engine_(engine), hold_(hold) {}
    std::unique_ptr<Photogrammetry::Session> create(const QString &imagesFolder,
                                                    const Photogrammetry::Configuration &configuration) override
    {
        return std::make_unique<WatchedSession>(engine_.create(imagesFolder, configuration), hold_);
    }

private:
    Photogrammetry::SessionFactory &engine_;
    MomentHold &hold_;
};

} // namespace

QString MomentHold::Moment::text() const
{
    return (stage == Stage::images ? QStringLiteral("images:") : QStringLiteral("reconstruction:")) + QString::number(count);
}

// The count has no sign and no leading zero, so "images:0" and "images:07" are refused.
// "reconstruction:11" is the highest of its stage and "reconstruction:12" gives none.
std::optional<MomentHold::Moment> MomentHold::parse(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^(images|reconstruction):([1-9][0-9]*)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    Moment moment;
    moment.stage = match.captured(1) == QLatin1String("images") ? Moment::Stage::images : Moment::Stage::reconstruction;
    moment.count = match.captured(2).toInt();
    if (moment.stage == Moment::Stage::reconstruction && moment.count > 11)
        return std::nullopt;
    return moment;
}

MomentHold::MomentHold(Moment moment, Console &console, QObject *parent)
    : QObject(parent), moment_(moment), console_(console)
{
}

void MomentHold::watchCapture(AppDataModel &model)
{
    if (moment_.stage != Moment::Stage::images)
        return;
    auto follow = [this, &model] {
        ObjectCapture::Session *session = model.objectCaptureSession();
        // The same session announced twice must not be connected twice. The QPointer empties when
        // a session is destroyed, so a later one at the same address is still followed.
        if (!session || session == watchedSession_)
            return;
        watchedSession_ = session;
        connect(session, &ObjectCapture::Session::numberOfShotsTakenChanged, this,
                [this, session] { shotsTaken(session->numberOfShotsTaken()); });
    };
    connect(&model, &AppDataModel::objectCaptureSessionChanged, this, follow);
    // The model may have begun a capture before this call, and that session would send no further
    // change signal.
    follow();
}

std::unique_ptr<Photogrammetry::SessionFactory> MomentHold::watchReconstruction(Photogrammetry::SessionFactory &engine)
{
    return std::make_unique<WatchedFactory>(engine, *this);
}

void MomentHold::shotsTaken(int shots)
{
    // At or above, so a count that jumps past N still holds.
    if (shots >= moment_.count)
        hold();
}

// Count 3 holds at the first progress of 0.3 or more, even if it jumps from 0.25 to 0.4. Count 10
// needs progress 1.0, and 11 waits for the completed request instead.
void MomentHold::reconstructionOutput(const Photogrammetry::Output &output)
{
    if (moment_.stage != Moment::Stage::reconstruction)
        return;
    using Kind = Photogrammetry::Output::Kind;
    const bool reached = moment_.count <= 10
        ? output.kind == Kind::RequestProgress && output.fractionComplete >= moment_.count / 10.0
        : output.kind == Kind::RequestComplete;
    if (reached)
        hold();
}

// pause() returns after a handled signal, hence the loop. The event loop gets no further turn from
// here on.
void MomentHold::hold()
{
    console_.writeLine(QStringLiteral("held at ") + moment_.text());
    // Still as a stopped process: the main thread waits for the signal that ends it.
    for (;;)
        ::pause();
}
