// talvorn-history DATA_ROOT [--plot FILE.png]: the check-ups recorded under a data root.
#include <cstdio>
#include <cstring>

#include <QGuiApplication>

#include "FleetMetrics.h"
#include "HtmlReport.h"
#include "RunHistory.h"

namespace {

const int ExitUsage = 2;
const int ExitFailure = 1;

// Qt's notices about the desktop session (no run-time directory, no display) are not the
// history's business: only its real failures reach standard error.
void QuietQt(QtMsgType Type, const QMessageLogContext&, const QString& Message)
{
    if (Type == QtCriticalMsg || Type == QtFatalMsg)
        fprintf(stderr, "talvorn-history: %s\n", Message.toLocal8Bit().constData());
}

void Usage(FILE* Out)
{
    fprintf(Out,
            "Usage: talvorn-history DATA_ROOT [--plot FILE.png]\n"
            "\n"
            "Reads every checkup.json under DATA_ROOT and prints one line per run, oldest\n"
            "first: start date and time, robot, verdict, number of error lines and the two\n"
            "battery voltages (\"-\" where the run printed none). A record that cannot be\n"
            "read is named on standard error and skipped.\n"
            "\n"
            "  --plot FILE.png  also draws the battery voltages and the roll and pitch over\n"
            "                   the runs, with the check-up's limits as dashed lines\n"
            "  --html DIR       also writes the fleet's report pages into DIR (index.html)\n"
            "  --metrics FILE   also writes each robot's latest run for Prometheus into FILE\n");
}

} // namespace

int main(int argc, char** argv)
{
    const char* Root = nullptr;
    const char* PlotFile = nullptr;
    const char* HtmlDirectory = nullptr;
    const char* MetricsFile = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--plot") == 0 && i + 1 < argc) {
            PlotFile = argv[++i];
        } else if (strcmp(argv[i], "--html") == 0 && i + 1 < argc) {
            HtmlDirectory = argv[++i];
        } else if (strcmp(argv[i], "--metrics") == 0 && i + 1 < argc) {
            MetricsFile = argv[++i];
        } else if (argv[i][0] != '-' && Root == nullptr) {
            Root = argv[i];
        } else {
            fprintf(stderr, "talvorn-history: unexpected argument '%s'\n", argv[i]);
            Usage(stderr);
            return ExitUsage;
        }
    }
    if (Root == nullptr) {
        Usage(stderr);
        return ExitUsage;
    }

    RunHistory History;
    if (!History.Load(Root, stderr))
        return ExitFailure;
    History.Print(stdout);
    fflush(stdout);

    if (HtmlDirectory != nullptr &&
        !HtmlReport(History.Runs(), Root, time(nullptr)).Write(HtmlDirectory, HtmlReport::ReadFromRecord, nullptr, stderr))
        return ExitFailure;
    const int MetricsFailure = MetricsFile != nullptr ? FleetMetrics::Write(History.Runs(), MetricsFile) : 0;
    if (MetricsFailure != 0) {
        fprintf(stderr, "talvorn-history: %s: %s\n", MetricsFile, strerror(MetricsFailure));
        return ExitFailure;
    }
    if (PlotFile != nullptr) {
        // Text needs a GUI application; the picture needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(QuietQt);
        int QtArgc = 1;
        QGuiApplication Application(QtArgc, argv);
        if (!History.Plot(PlotFile)) {
            fprintf(stderr, "talvorn-history: %s: plot not written\n", PlotFile);
            return ExitFailure;
        }
    }
    return 0;
}
