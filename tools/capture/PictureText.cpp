/*
 * Makes the one GUI application object that drawing text needs, and builds the label font at a
 * pixel size.
 */
#include "PictureText.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <cstdio>

namespace {
void OnlyCritical(QtMsgType Type, const QMessageLogContext&, const QString& Message)
{
    if (Type == QtCriticalMsg || Type == QtFatalMsg)
        fprintf(stderr, "%s\n", Message.toLocal8Bit().constData());
}

// QGuiApplication keeps references to the argument count and array, so these must live as long as
// it does; locals would dangle.
int Argc = 3;
char Name[] = "talvorn-capture";
char PlatformFlag[] = "-platform";
char Platform[] = "offscreen";
char* Argv[] = {Name, PlatformFlag, Platform, nullptr};
QGuiApplication* Application = nullptr;
} // namespace

void PictureText::Prepare()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    qInstallMessageHandler(OnlyCritical);
    Application = new QGuiApplication(Argc, Argv);
}

QFont PictureText::Font(int Pixels)
{
    QFont Labels(QStringLiteral("DejaVu Sans"));
    Labels.setPixelSize(Pixels);
    return Labels;
}
