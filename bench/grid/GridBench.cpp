// How the grid copes with a large cache: reset, first paint, jumps and scrolling over 1,000,000 rows.
// Usage: kelvo-gridbench ENV_FILE [ROWS]   (ENV_FILE as written by scripts/pgcluster.sh start)
#include "DBGrid.h"
#include "DataSource.h"
#include "DbfWriter.h"
#include "PgEnvFile.h"
#include "db/dataset/SimpleDataSet.h"
#include "db/load/TempDocSql.h"
#include "db/pg/ConnectionLines.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <iostream>

using namespace kelvo;

namespace {
// Reads the timer without restarting it, so each step below calls restart() first.
double Ms(QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kelvo-gridbench ENV_FILE [ROWS]\n";
        return 2;
    }
    const int rows = argc > 2 ? std::stoi(argv[2]) : 1'000'000;
    const pgenv::PgEnvFile env = pgenv::ReadPgEnvFile(argv[1]);
    // Qt is told of the program name alone, so it does not interpret ENV_FILE or ROWS.
    // QApplication keeps a reference to this int, which must therefore outlive it.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    db::SQLConnection c;
    c.Params = db::ConnectionLines(env.host, env.quLPassword);
    // A temporary table belongs to its session, so the dataset has to use this same connection.
    c.ExecuteDirect(db::kCreateTempDoc);
    db::SimpleDataSet ds("dsTempDoc");
    ds.Connection = &c;
    ds.CommandText = db::kSelectTempDoc;
    ds.Open();

    app::DataSource source;
    source.SetDataSet(&ds);
    app::DBGrid grid;
    grid.resize(912, 321);
    grid.SetDataSource(&source);
    grid.show();
    // Shows the empty grid now, so creating the window is not counted in the later timings.
    QApplication::processEvents();

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rows; ++i) {
        const auto r = dbfwrite::CashDeskRecord(static_cast<std::uint64_t>(i));
        ds.Insert();
        for (int f = 0; f < ds.FieldCount(); ++f) {
            // Cells are matched to fields by position, so the generator's order must be that of
            // the dataset's fields.
            const auto& cell = r.cells[static_cast<std::size_t>(f)];
            db::Variant v = std::visit(
                [](const auto& x) -> db::Variant {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, dbfwrite::Raw>)
                        return std::string(x.bytes);
                    else
                        return x;
                },
                cell);
            ds.Fields(f).SetValue(v);
        }
        // The loop does not process events, so a queued refresh waits for the processEvents() call
        // that is timed next.
        ds.Post();
    }
    std::cout << "filled " << rows << " rows into the cache in " << Ms(t) << " ms\n";

    t.restart();
    QApplication::processEvents();  // the one queued refresh of the model
    std::cout << "model refresh + first paint: " << Ms(t) << " ms, rows shown " << source.rowCount() << "\n";

    t.restart();
    grid.scrollToBottom();
    // repaint() paints before it returns, which brings the drawing into the measured time;
    // update() would merely queue it.
    grid.repaint();
    std::cout << "jump to the last row + paint: " << Ms(t) << " ms\n";

    t.restart();
    auto* bar = grid.verticalScrollBar();
    constexpr int kSteps = 200;
    for (int i = 0; i < kSteps; ++i) {
        // Dividing first keeps the product within the maximum: with a maximum of 999990 the last
        // step lands on 4999 * 199 = 994801.
        bar->setValue(bar->maximum() / kSteps * i);
        grid.repaint();
    }
    std::cout << "scroll through in " << kSteps << " steps: " << Ms(t) / kSteps << " ms per step\n";

    t.restart();
    grid.setCurrentIndex(source.index(rows / 2, 3));
    // The edit goes through the model's setData with EditRole, the call an item view's editor
    // makes too.
    source.setData(source.index(rows / 2, 3), "EDITAT", Qt::EditRole);
    grid.repaint();
    std::cout << "edit one cell in the middle + paint: " << Ms(t) << " ms\n";

    t.restart();
    ds.Close();
    // Lets the grid handle whatever Close() queued before the time is read.
    QApplication::processEvents();
    std::cout << "close (grid empties): " << Ms(t) << " ms\n";
    return 0;
}
