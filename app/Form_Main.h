// The main window, the client table and (with the console) the process-wide
// objects of the program.
//
// TWin_Main is the operator's control surface: a count field and three
// buttons that connect, start traffic for, and disconnect clients 0..N-1 of
// `Clients`, and a 70 ms timer whose every tick sends one test record from
// each of those clients. N is read from the count field anew at every
// command and tick and is never more than MaxClients.
//
// Threads: every member runs on the UI thread. The window creates the 100
// clients (each with a receive thread of its own) and never destroys them;
// its handlers drive them through the traffic both programs share
// (traffic/Traffic.h), which calls their Connect/Disconnect/SendStamped
// directly and takes no lock. The traffic's settings (target, interval,
// limits) default to the fixed values of the window: 127.0.0.1:6400, 70 ms.
// Failures: a handler that fails (an unreadable count, a refused timer)
// raises; the guard around every handler shows the error box.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "App_Client.h"
#include "Console.h"
#include "Traffic.h"

constexpr int MaxClients = 100;

// A single-line edit with its label above it, left-aligned, 3 px away.
class TLabeledEdit : public QLineEdit {
 public:
  TLabeledEdit(QWidget* parent, const QString& caption);
  void SetBounds(int left, int top, int width, int height);
  QLabel* const EditLabel;
};

class TWin_Main : public QWidget {
 public:
  explicit TWin_Main(QWidget* Owner = nullptr, const TrafficSettings& settings = {});
  ~TWin_Main() override;

  TLabeledEdit* const Edit_Number;
  QPushButton* const Btn_Connect;
  QPushButton* const Btn_Packet;
  QTimer* const Timer_Test;
  QPushButton* const Btn_Disconnect;

  void Btn_ConnectClick(QObject* Sender);
  void FormCreate(QObject* Sender);
  void Btn_PacketClick(QObject* Sender);
  void Btn_DisconnectClick(QObject* Sender);
  void Timer_TestTimer(QObject* Sender);

  // The traffic the handlers drive (its figures, for the statistics).
  const Traffic& TestTraffic() const { return *traffic_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The count field as a number, at most MaxClients. Raises EConvertError.
  int32_t ReadCount();
  void PlaceTopRight();

  std::unique_ptr<Traffic> traffic_;
  // A tick reports an unreadable count once, until the count reads again.
  bool countErrorReported_ = false;
  bool placedWithFrame_ = false;
};

// The console window of the log: opened before the program main runs,
// closed after the main window is gone.
extern TConsole Console;
// The one main window; filled in by the program main.
extern TWin_Main* Win_Main;
// The test clients, created by the main window in index order and alive
// until the process ends.
extern TClient* Clients[MaxClients];
