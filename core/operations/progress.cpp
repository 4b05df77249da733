#include "core/operations/progress.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

namespace skarvel {

namespace {

// Longer runs of digits are not a real address, count or percent.
constexpr int MAX_DIGITS = 16;
constexpr quint64 FLASH_SECTOR = 0x1000;
// An estimate of the time left needs this much of a step behind it.
constexpr qint64 ESTIMATE_AFTER_MS = 1500;
constexpr double ESTIMATE_AFTER_FRACTION = 0.03;

bool is_digit(QChar c) {
    return c >= u'0' && c <= u'9';
}

int hex_value(QChar c) {
    if (is_digit(c)) {
        return c.unicode() - u'0';
    }
    const char16_t lower = c.unicode() | 0x20;
    return lower >= u'a' && lower <= u'f' ? lower - u'a' + 10 : -1;
}

QStringView trimmed(QStringView s) {
    while (!s.isEmpty() && s.front().isSpace()) {
        s = s.mid(1);
    }
    while (!s.isEmpty() && s.back().isSpace()) {
        s.chop(1);
    }
    return s;
}

// Reads decimal digits at `i`: at most MAX_DIGITS, else nothing.
std::optional<quint64> read_decimal(QStringView s, qsizetype* i) {
    const qsizetype start = *i;
    quint64 value = 0;
    while (*i < s.size() && is_digit(s[*i])) {
        if (*i - start >= MAX_DIGITS) {
            return std::nullopt;
        }
        value = value * 10 + (s[*i].unicode() - u'0');
        ++*i;
    }
    return *i > start ? std::optional<quint64>(value) : std::nullopt;
}

// The number ending just before `end` ("12.5" in "12.5%"), spaces allowed
// between it and `end`.
std::optional<double> number_before(QStringView s, qsizetype end) {
    while (end > 0 && s[end - 1] == u' ') {
        --end;
    }
    qsizetype start = end;
    while (start > 0 && (is_digit(s[start - 1]) || s[start - 1] == u'.')) {
        --start;
    }
    if (start == end || end - start > MAX_DIGITS) {
        return std::nullopt;
    }
    double value = 0;
    double scale = 0;  // 0 before the point; then the place of the next digit
    for (qsizetype i = start; i < end; ++i) {
        if (s[i] == u'.') {
            if (scale != 0) {
                return std::nullopt;  // "1.2.3"
            }
            scale = 0.1;
        } else if (scale == 0) {
            value = value * 10 + (s[i].unicode() - u'0');
        } else {
            value += scale * (s[i].unicode() - u'0');
            scale /= 10;
        }
    }
    if (start > 0 && s[start - 1] == u'-') {
        return std::nullopt;  // a negative percent is not progress
    }
    return value;
}

// The percent in `rest`: "12.5%", "(26 %)", or else "done/total".
std::optional<double> percent_in(QStringView rest) {
    if (const qsizetype sign = rest.indexOf(u'%'); sign >= 0) {
        return number_before(rest, sign);
    }
    for (qsizetype slash = rest.indexOf(u'/'); slash > 0; slash = rest.indexOf(u'/', slash + 1)) {
        qsizetype after = slash + 1;
        const auto total = read_decimal(rest, &after);
        qsizetype before = slash;
        while (before > 0 && is_digit(rest[before - 1])) {
            --before;
        }
        qsizetype cursor = before;
        const auto done = read_decimal(rest, &cursor);
        if (done && total && cursor == slash) {
            if (*total == 0) {
                return std::nullopt;
            }
            return 100.0 * double(*done) / double(*total);
        }
    }
    return std::nullopt;
}

std::optional<ProgressLine> parse_segment(QStringView s) {
    s = trimmed(s);
    if (s.isEmpty()) {
        return std::nullopt;
    }
    ProgressLine line;
    QStringView rest;
    if (s.startsWith(u"Writing at")) {
        rest = s.mid(10);
    } else if (s.startsWith(u"Reading from")) {
        line.kind = ProgressLine::Kind::Read;
        rest = s.mid(12);
    } else if (is_digit(s.front())) {
        // 4.x read-flash: "1024 (0 %)" and nothing else.
        qsizetype i = 0;
        if (!read_decimal(s, &i) || !s.mid(i).startsWith(u" (") || !s.endsWith(u"%)")) {
            return std::nullopt;
        }
        const auto percent = number_before(s, s.size() - 2);
        if (!percent || s.size() - 2 - (i + 2) > MAX_DIGITS + 1) {
            return std::nullopt;
        }
        line.kind = ProgressLine::Kind::Read;
        line.percent = std::min(*percent, 100.0);
        return line;
    } else {
        return std::nullopt;
    }
    rest = trimmed(rest);
    if (!rest.startsWith(u"0x") && !rest.startsWith(u"0X")) {
        return std::nullopt;
    }
    qsizetype i = 2;
    quint64 address = 0;
    while (i < rest.size() && hex_value(rest[i]) >= 0) {
        if (i - 2 >= MAX_DIGITS) {
            return std::nullopt;
        }
        address = (address << 4) | quint64(hex_value(rest[i]));
        ++i;
    }
    if (i == 2) {
        return std::nullopt;
    }
    const auto percent = percent_in(rest.mid(i));
    if (!percent || !std::isfinite(*percent)) {
        return std::nullopt;
    }
    line.address = address;
    line.percent = std::min(*percent, 100.0);
    return line;
}

// "Bootloader" -> "bootloader", "OTA data (boot_app0)" stays.
QString image_noun(const QString& label) {
    if (label == QLatin1String("Partition")) {
        return QStringLiteral("partition table");
    }
    if (label.size() > 1 && label[0].isUpper() && label[1].isLower()) {
        return label[0].toLower() + label.mid(1);
    }
    return label;
}

}  // namespace

std::optional<ProgressLine> parse_progress_line(QStringView line) {
    // Updates run together with carriage returns or backspaces: the last
    // one that reads as progress is the news.
    qsizetype end = line.size();
    while (end > 0) {
        qsizetype start = end;
        while (start > 0 && line[start - 1] != u'\r' && line[start - 1] != u'\b') {
            --start;
        }
        if (start < end) {
            if (auto parsed = parse_segment(line.mid(start, end - start))) {
                return parsed;
            }
        }
        end = start > 0 ? start - 1 : 0;
    }
    return std::nullopt;
}

bool is_progress_log_line(QStringView line) {
    // "[HH:MM:SS] " in front, as every window log line has.
    if (line.size() > 11 && line[0] == u'[' && line[9] == u']' && line[10] == u' ') {
        line = line.mid(11);
    }
    return parse_progress_line(line).has_value();
}

QString time_left_text(qint64 ms) {
    const qint64 seconds = std::max<qint64>(1, (ms + 999) / 1000);
    if (seconds < 60) {
        return QStringLiteral("about %1 s left").arg(seconds);
    }
    return QStringLiteral("about %1 min left").arg((seconds + 30) / 60);
}

QString ProgressSnapshot::text() const {
    QStringList parts;
    if (stages > 0) {
        parts << QStringLiteral("Step %1 of %2").arg(stage).arg(stages);
    }
    if (!activity.isEmpty()) {
        parts << activity;
    }
    if (percent >= 0) {
        parts << QStringLiteral("%1 %").arg(percent);
    }
    if (left_ms >= 0) {
        parts << time_left_text(left_ms);
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString progress_line(const ProgressSnapshot& progress, qint64 elapsed_ms) {
    const qint64 seconds = std::max<qint64>(0, elapsed_ms) / 1000;
    return QStringLiteral("[%1:%2] %3")
        .arg(seconds / 60)
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(progress.text());
}

ProgressModel::ProgressModel(const Plan& plan, Clock now) : plan_(plan), now_(std::move(now)) {
    if (!now_) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        now_ = [timer] { return timer->elapsed(); };
    }
    origin_ = now_();
}

qint64 ProgressModel::now() const {
    return now_() - origin_;
}

bool ProgressModel::step_started(qsizetype index) {
    if (index < 0 || index >= plan_.steps.size()) {
        return false;
    }
    const PlanStep& step = plan_.steps[index];
    if (plan_.stages > 0) {
        stage_ = step.stage > 0 ? step.stage : stage_;
    } else if (plan_.steps.size() > 1) {
        stage_ = int(index) + 1;
    }
    step_title_ = step.title;
    units_.clear();
    for (const FlashImage& image : step.images) {
        const qint64 size = std::max<qint64>(1, QFileInfo(image.path).size());
        const quint64 span = (quint64(size) + FLASH_SECTOR - 1) / FLASH_SECTOR * FLASH_SECTOR;
        units_.append({image.address, image.address + span, size, 0, image_noun(image.label)});
    }
    if (units_.isEmpty()) {
        units_.append({0, ~quint64(0), 1, 0, {}});
    }
    current_ = -1;
    kind_ = ProgressLine::Kind::Write;
    worded_unit_ = -2;
    measured_since_ = -1;
    return update();
}

int ProgressModel::unit_for(const ProgressLine& line) const {
    if (line.address) {
        for (int i = 0; i < units_.size(); ++i) {
            if (*line.address >= units_[i].start && *line.address < units_[i].end) {
                return i;
            }
        }
    }
    return std::max(current_, 0);
}

bool ProgressModel::feed(QStringView line) {
    if (units_.isEmpty()) {
        return false;  // no step has started: the pre-flight's reads are not the run's
    }
    const auto parsed = parse_progress_line(line);
    if (!parsed) {
        return false;
    }
    const int unit = unit_for(*parsed);
    if (unit < current_) {
        return false;  // an image written already: the bar never goes back to it
    }
    if (measured_since_ < 0) {
        measured_since_ = now();  // the step's first report: nothing was done before it
    }
    if (parsed->kind != kind_) {
        kind_ = parsed->kind;
        worded_unit_ = -2;
    }
    // esptool writes the images in the order given: one that has begun
    // means those before it are written.
    for (int i = 0; i < unit; ++i) {
        units_[i].percent = 100;
    }
    units_[unit].percent = std::max(units_[unit].percent, parsed->percent);
    current_ = unit;
    return update();
}

bool ProgressModel::update() {
    ProgressSnapshot next;
    if (plan_.stages > 0 || plan_.steps.size() > 1) {
        next.stage = stage_;
        next.stages = plan_.stages > 0 ? plan_.stages : int(plan_.steps.size());
    }
    // Worded again only when the image changes: most lines only move the percent.
    if (current_ != worded_unit_) {
        worded_unit_ = current_;
        worded_ = current_ >= 0 && !units_[current_].name.isEmpty()
                      ? QStringLiteral("%1 %2 (%3 of %4)")
                            .arg(kind_ == ProgressLine::Kind::Read ? QStringLiteral("Reading")
                                                                   : QStringLiteral("Writing"),
                                 units_[current_].name)
                            .arg(current_ + 1)
                            .arg(units_.size())
                      : step_title_;
    }
    next.activity = worded_;
    if (measured_since_ >= 0) {
        qint64 total = 0;
        double done = 0;
        for (const Unit& u : units_) {
            total += u.weight;
            done += double(u.weight) * u.percent / 100.0;
        }
        const double fraction = done / double(total);
        next.percent = std::clamp(int(std::floor(fraction * 100.0)), 0, 100);
        const qint64 spent = now() - measured_since_;
        if (spent >= ESTIMATE_AFTER_MS && fraction >= ESTIMATE_AFTER_FRACTION && fraction < 1.0) {
            const qint64 left = qint64(double(spent) * (1.0 - fraction) / fraction);
            // Rounded as the text shows it, so that a changed estimate is news.
            next.left_ms = left < 60000 ? (left + 999) / 1000 * 1000 : (left + 30000) / 60000 * 60000;
        }
    }
    if (next == shown_) {
        return false;
    }
    shown_ = next;
    return true;
}

}  // namespace skarvel
