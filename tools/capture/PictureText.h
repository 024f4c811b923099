#ifndef PICTURETEXT_H
#define PICTURETEXT_H

#include <QFont>

// Qt draws text only with a GUI application object, even into an image: the
// first call makes one on Qt's offscreen platform, kept for the process's life.
// Qt's own start-up notes (no runtime directory and the like) are not shown;
// its critical messages are.
namespace PictureText {
void Prepare();
// The labels' font, Pixels high.
QFont Font(int Pixels);
}

#endif
