/*
 * Builds the error box's text and shows the box modally over the active window.
 */
#include "Application.h"

#include <QApplication>
#include <QMessageBox>

std::string ExceptionText(const std::string& message) {
  // Compared as unsigned, UTF-8 bytes lie above '.', so a message ending in Hangul gets its full
  // stop.
  if (message.empty() || static_cast<unsigned char>(message.back()) <= '.') return message;
  return message + ".";
}

void ShowException(const Exception& e) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  QString::fromStdString(ExceptionText(e.Message)), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);  // a count field's text is never markup
  box.exec();
}
