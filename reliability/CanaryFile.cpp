/*
 * Plants a file and lists what has happened to it since, through a non-blocking inotify
 * descriptor. The constructor sets the watch, touches() drains the queued events into words, and
 * the destructor closes the descriptor, which drops the watch. If a step of the setup fails,
 * isWatched() stays false.
 */
#include "CanaryFile.h"

#include <QFile>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

CanaryFile::CanaryFile(QString path, const QByteArray &content) : path_(std::move(path))
{
    QFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return;
    // Closed before the watch is added, so the planting itself is not recorded.
    file.close();
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
        watch_ = inotify_add_watch(fd_, QFile::encodeName(path_).constData(),
                                   IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
}

CanaryFile::~CanaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QStringList CanaryFile::touches()
{
    QStringList seen;
    if (fd_ < 0)
        return seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        // An empty queue makes read() return -1 at once instead of waiting.
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            const struct {
                uint32_t mask;
                const char *name;
            } kinds[] = {{IN_OPEN, "opened"},   {IN_ACCESS, "read"},     {IN_MODIFY, "written"},
                         {IN_ATTRIB, "changed"}, {IN_MOVE_SELF, "moved"}, {IN_DELETE_SELF, "removed"}};
            for (const auto &kind : kinds)
                if (event->mask & kind.mask)
                    seen << QString::fromLatin1(kind.name);
            // Events vary in length: len counts the name bytes after the fixed header.
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    return seen;
}
