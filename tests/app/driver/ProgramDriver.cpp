// A test-only Qt generic plugin that plays the operator inside the real program. Qt loads it when
// QT_QPA_GENERIC_PLUGINS names "kelvoprogramdriver:<scenario>"; the program knows nothing of it. It
// finds the windows by their object names as they are shown, types, clicks and closes, and reports
// each step on stderr as one line "driver: ...".
//   close-login  close the login window as soon as it is shown
//   login        type KELVO_DRIVER_USER and KELVO_DRIVER_PASSWORD, press "Ok", close the import window
// A message box is reported with its text and closed, and the login window then closed, so that a
// failed step ends the program instead of leaving it waiting.
#include <QApplication>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <utility>

namespace {

void Report(const QString& step) {
    std::fprintf(stderr, "driver: %s\n", step.toUtf8().constData());
    std::fflush(stderr);
}

class Driver final : public QObject {
public:
    explicit Driver(QString scenario) : scenario_(std::move(scenario)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            Shown(static_cast<QWidget*>(watched));
        return false;
    }

private:
    void Shown(QWidget* window) {
        if (auto* box = qobject_cast<QMessageBox*>(window)) {
            Report("box: " + box->text());
            Later(box, [box] { box->close(); });
            CloseLater(QStringLiteral("u_frmLogIn"));
            return;
        }
        const QString name = window->objectName();
        if (name.isEmpty()) return;
        Report("shown " + name);
        if (name == QLatin1String("u_frmLogIn") && scenario_ == QLatin1String("login") && !loggedIn_) {
            loggedIn_ = true;
            Later(window, [window] {
                QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("Edit1")),
                                 qEnvironmentVariable("KELVO_DRIVER_USER"));
                QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("Edit2")),
                                 qEnvironmentVariable("KELVO_DRIVER_PASSWORD"));
                Report(QStringLiteral("typed the name and the password, pressing Ok"));
                QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
            });
        } else if (name == QLatin1String("u_frmLogIn") && scenario_ == QLatin1String("close-login")) {
            CloseLater(name);
        } else if (name == QLatin1String("Form1")) {
            CloseLater(name);
        }
    }

    // Runs the step once the program is back in its event loop (the main one or a modal one).
    template <class F>
    static void Later(QObject* context, F step) {
        QTimer::singleShot(0, context, step);
    }

    static void CloseLater(const QString& name) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != name) continue;
            Later(w, [w, name] {
                if (!w->isVisible()) return;
                Report("closing " + name);
                w->close();
            });
        }
    }

    QString scenario_;
    bool loggedIn_ = false;
};

}  // namespace

class ProgramDriverPlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "programdriver.json")
public:
    QObject* create(const QString& key, const QString& scenario) override {
        if (key.compare(QLatin1String("kelvoprogramdriver"), Qt::CaseInsensitive) != 0) return nullptr;
        return new Driver(scenario);
    }
};

#include "ProgramDriver.moc"
