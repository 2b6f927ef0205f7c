#pragma once

#include "Multipart.h"
#include "ScriptedPeer.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <functional>

// A scripted peer that keeps every request it reads, for the video upload's tests: chunk
// requests are taken apart, and the chunks it accepted can be put together again. Each
// request is answered as the test says, down to what no well-behaved service does: closing
// the connection right after reading a request, holding a reply back, refusing with any
// status.
class RecordingPeer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;                      // as sent, with the query
        QHash<QByteArray, QByteArray> fields; // multipart text fields (the chunk's bytes are not kept here)
        QByteArray body;                      // any other body
        int chunkIndex = -1;                  // chunk requests only
        QByteArray boundary;                  // new for every send by the app
        // How many earlier sends of this chunk the app made. Qt's HTTP layer sends a request
        // once more by itself when the connection closes before any reply byte, with the
        // same body and boundary: that is not a send of the app's.
        int attempt = 0;
    };
    struct Answer {
        enum class Kind { reply, drop, hold };
        Kind kind = Kind::reply;
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/plain; charset=utf-8";
    };
    static Answer reply(QByteArray body, int status = 200) { return Answer{Answer::Kind::reply, status, std::move(body)}; }
    static Answer drop() { return Answer{Answer::Kind::drop, 0, {}}; }
    static Answer hold() { return Answer{Answer::Kind::hold, 0, {}}; }

    // The default answer accepts every request with "OK".
    std::function<Answer(const Request &)> answer = [](const Request &) { return reply("OK"); };

    explicit RecordingPeer(Scheduler &scheduler)
        : peer_(scheduler, [this](const HttpRequest &request) { return respond(request); })
    {
    }

    bool start() { return peer_.listen(); }
    QUrl baseUrl() const { return peer_.baseUrl(); }

    QList<Request> requests;      // every request read, in order
    QMap<int, QByteArray> chunks; // chunks answered with a 2xx status, by index

    int attemptsOf(int chunkIndex) const
    {
        QSet<QByteArray> boundaries;
        for (const Request &r : requests)
            if (r.chunkIndex == chunkIndex)
                boundaries.insert(r.boundary);
        return int(boundaries.size());
    }
    // The take as the accepted chunks make it up.
    QByteArray reassembled() const
    {
        QByteArray whole;
        for (const QByteArray &chunk : chunks)
            whole += chunk;
        return whole;
    }
    // Requests whose reply is held back; their connections are still open.
    int heldOpen() const { return peer_.silentConnections(); }

private:
    PeerAnswer respond(const HttpRequest &received)
    {
        Request request;
        request.method = received.method;
        request.path = received.target;
        request.boundary = multipartBoundary(received.header("content-type"));
        QByteArray chunk;
        QList<MultipartPart> parts;
        QString error;
        if (request.boundary.isEmpty() || !parseMultipart(received.body, request.boundary, parts, error))
            request.body = received.body;
        for (const MultipartPart &part : parts) {
            if (part.name == "chunk")
                chunk = part.data.toByteArray();
            else
                request.fields.insert(part.name, part.data.toByteArray());
        }
        if (request.fields.contains("chunkIndex"))
            request.chunkIndex = request.fields.value("chunkIndex").toInt();
        if (request.chunkIndex >= 0)
            request.attempt = attemptsOf(request.chunkIndex) - int(std::any_of(requests.cbegin(), requests.cend(), [&](const Request &r) {
                                  return r.chunkIndex == request.chunkIndex && r.boundary == request.boundary;
                              }));
        requests << request;

        const Answer answered = answer(request);
        PeerAnswer scripted;
        switch (answered.kind) {
        case Answer::Kind::drop:
            scripted.kind = PeerAnswer::Kind::dropAfterBody;
            break;
        case Answer::Kind::hold:
            scripted.kind = PeerAnswer::Kind::silence;
            break;
        case Answer::Kind::reply:
            if (request.chunkIndex >= 0 && answered.status >= 200 && answered.status < 300)
                chunks.insert(request.chunkIndex, chunk);
            scripted = PeerAnswer::text(answered.status, answered.body);
            scripted.headers = {{"Content-Type", answered.contentType}};
            break;
        }
        return scripted;
    }

    ScriptedPeer peer_;
};
