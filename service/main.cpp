/*
 * Starts the service from the command line and runs it in the Qt event loop until the application
 * quits. Exit status 2 means wrong options, reported together with the usage text, and 1 means
 * that the service could not start.
 */
#include "Console.h"
#include "ElomirService.h"
#include "Scheduler.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    auto options = ServiceOptions::parse(app.arguments().mid(1), &error);
    if (!options) {
        fprintf(stderr, "elomir-devservice: %s\n%s", qPrintable(error), qPrintable(ServiceOptions::usage()));
        return 2;
    }
    // Modeling jobs run in the worker program built beside this one.
    options->modeling.workerProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/elomir-modeling-worker");
    // Declared before the service, which is given references to both, so they are destroyed after
    // it.
    RealScheduler scheduler;
    StdoutConsole console;
    ElomirService service(*options, scheduler, console);
    if (!service.start()) {
        fprintf(stderr, "elomir-devservice: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    console.writeLine(QStringLiteral("listening on ") + service.baseUrl().toString());
    return app.exec();
}
