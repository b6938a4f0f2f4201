#include "Form_Main.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>

#include "Application.h"

// Static initialisation opens the console before main() runs; static
// destruction closes it after main() has destroyed the window.
TConsole Console;
TWin_Main* Win_Main = nullptr;
TClient* Clients[MaxClients] = {};

namespace {

QPushButton* SpeedButton(QWidget* parent, const char8_t* caption, int left, int top) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setGeometry(left, top, 121, 37);
  button->setFocusPolicy(Qt::NoFocus);  // the count field keeps the keyboard
  button->setCheckable(false);
  button->setAutoDefault(false);
  return button;
}

// Calls a handler of the window through the guard, for a signal.
template <class Handler>
auto Guarded(TWin_Main* window, Handler handler) {
  return [window, handler] { RunGuarded([&] { (window->*handler)(window); }); };
}

}  // namespace

TLabeledEdit::TLabeledEdit(QWidget* parent, const QString& caption)
    : QLineEdit(parent), EditLabel(new QLabel(caption, parent)) {}

void TLabeledEdit::SetBounds(int left, int top, int width, int height) {
  setGeometry(left, top, width, height);
  EditLabel->setGeometry(left, top - 3 - 13, 75, 13);
}

TWin_Main::TWin_Main(QWidget* Owner, const TrafficSettings& settings)
    : QWidget(Owner),
      Edit_Number(new TLabeledEdit(this, QString::fromUtf8(u8"클라이언트 수"))),
      Btn_Connect(SpeedButton(this, u8"접속", 160, 16)),
      Btn_Packet(SpeedButton(this, u8"패킷", 160, 67)),
      Timer_Test(new QTimer(this)),
      Btn_Disconnect(SpeedButton(this, u8"해제", 160, 116)) {
  setWindowTitle("Win_Main");
  QFont font("NanumGothic");
  font.setPixelSize(11);  // an 8-point face at 96 dpi
  setFont(font);
  setAutoFillBackground(true);
  resize(293, 168);

  Edit_Number->SetBounds(20, 32, 121, 21);
  Edit_Number->setText("30");
  Edit_Number->setFocus();

  Timer_Test->setInterval(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settings.interval).count()));
  Timer_Test->setTimerType(Qt::PreciseTimer);

  connect(Btn_Connect, &QPushButton::clicked, this, Guarded(this, &TWin_Main::Btn_ConnectClick));
  connect(Btn_Packet, &QPushButton::clicked, this, Guarded(this, &TWin_Main::Btn_PacketClick));
  connect(Btn_Disconnect, &QPushButton::clicked, this,
          Guarded(this, &TWin_Main::Btn_DisconnectClick));
  connect(Timer_Test, &QTimer::timeout, this, Guarded(this, &TWin_Main::Timer_TestTimer));

  for (int i = 0; i < MaxClients; ++i) Clients[i] = new TClient(static_cast<uint32_t>(i));
  traffic_ = std::make_unique<Traffic>(std::span<TClient* const>(Clients), settings);
}

TWin_Main::~TWin_Main() = default;

int32_t TWin_Main::ReadCount() {
  int32_t count = StrToInt(Edit_Number->text().toStdString());
  countErrorReported_ = false;
  return std::min(count, MaxClients);
}

void TWin_Main::FormCreate(QObject*) { PlaceTopRight(); }

void TWin_Main::PlaceTopRight() {
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // move() places the outer frame; its width is known once the window
  // manager has framed the window (see showEvent).
  move(screen.x() + screen.width() - frameGeometry().width(), screen.y());
}

void TWin_Main::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placedWithFrame_) return;
  placedWithFrame_ = true;
  // The frame exists only now: place again once it has been measured.
  QTimer::singleShot(0, this, [this] { PlaceTopRight(); });
}

void TWin_Main::Btn_ConnectClick(QObject*) { traffic_->Connect(ReadCount()); }

void TWin_Main::Btn_PacketClick(QObject*) {
  if (Timer_Test->isActive()) return;  // a running timer keeps its period
  Timer_Test->start();
  if (!Timer_Test->isActive()) throw Exception("Not enough timers available");
  traffic_->StartTicks();
}

void TWin_Main::Btn_DisconnectClick(QObject*) {
  traffic_->Disconnect(ReadCount());
  Timer_Test->stop();
}

void TWin_Main::Timer_TestTimer(QObject*) {
  int32_t count;
  try {
    count = ReadCount();
  } catch (const EConvertError&) {
    // Every tick reads the count; one box until it reads again, not one
    // per tick.
    if (countErrorReported_) return;
    countErrorReported_ = true;
    throw;
  }
  traffic_->Tick(count);
}
