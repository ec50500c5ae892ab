// The reports of the health check and the restore: the published 12.8 KB-an-entry report and the
// lean report of views, both made from the one internal walk.
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "common/last_error.hpp"
#include "common/text.hpp"
#include "isomount.h"
#include "ops/health.hpp"

namespace isomount::ops {
namespace {

constexpr const char *kCannotCheck = "cannot check the shares: no memory, or the kernel's mount table cannot be read";

// Copies the texts into the entry's own fields, so a published report keeps nothing of the walk
// and can outlive it. Both the first build and each later refresh of an entry go through here.
void put_entry(isoMountShareStatus &out, const StatusEntry &e) noexcept {
    copy_text(out.name, e.name.c_str());
    copy_text(out.path, e.path.c_str());
    copy_text(out.mount_path, e.mount_path.c_str());
    copy_text(out.source, e.source.c_str());
    out.state = e.state;
    out.action = e.action;
    out.mount_result = e.mount_result;
    out.sys_errno = e.sys_errno;
}

void put_counts(isoMountHealth &report, const HealthWalk &walk) noexcept {
    report.count = static_cast<int32_t>(walk.entries.size());
    report.shares = static_cast<int32_t>(walk.shares);
    report.problems = walk.problems;
    report.failed = walk.failed;
}

// Also takes a half-built report: published() gets it zeroed from calloc, so `entry` is null until
// its own allocation succeeds, and free() ignores null.
void free_health(isoMountHealth *report) noexcept {
    if (report == nullptr) return;
    std::free(report->entry);
    std::free(report);
}

struct HealthDeleter {
    void operator()(isoMountHealth *report) const noexcept { free_health(report); }
};
using HealthPtr = std::unique_ptr<isoMountHealth, HealthDeleter>;

// The published report of a walk; NULL without memory.
HealthPtr published(const HealthWalk &walk) noexcept {
    HealthPtr report(static_cast<isoMountHealth *>(std::calloc(1, sizeof(isoMountHealth))));
    if (!report) return nullptr;
    const std::size_t n = walk.entries.size();
    // calloc may return null for a count of zero, which the next line would take for lack of
    // memory. A walk without entries therefore still gets room for one, with `count` 0.
    report->entry = static_cast<isoMountShareStatus *>(std::calloc(n ? n : 1, sizeof(isoMountShareStatus)));
    if (!report->entry) return nullptr;
    for (std::size_t i = 0; i < n; ++i) put_entry(report->entry[i], walk.entries[i]);
    put_counts(*report, walk);
    return report;
}

// The published restore hands its caller the entries of the report it returns, as they change.
class PublishedSteps final : public RestoreSteps {
  public:
    PublishedSteps(isoMountRestoreProgress progress, void *context) : progress_(progress), context_(context) {}
    bool checked(const HealthWalk &walk) noexcept override {
        report_ = published(walk);
        if (!report_) set_last_error("no memory for the health report: nothing was restored");
        return report_ != nullptr;
    }
    // Relies on checked() having returned true: `report_` is set there, and its entries have the
    // same indexes as the walk's. The entry is copied again first, so that the callback sees the
    // outcome of this step.
    void step(int32_t done, int32_t total, std::size_t index, const HealthWalk &walk) noexcept override {
        put_entry(report_->entry[index], walk.entries[index]);
        if (progress_ != nullptr) progress_(done, total, &report_->entry[index], context_);
    }
    // NULL without memory for the entries the publication's check added.
    isoMountHealth *finish(const HealthWalk &walk) noexcept {
        const std::size_t n = walk.entries.size();
        if (n > static_cast<std::size_t>(report_->count)) {
            // realloc may move the array, so entry pointers given to the progress callback earlier
            // must not be used after this. When it fails, the old array still belongs to
            // `report_`, which frees it.
            void *grown = std::realloc(report_->entry, n * sizeof(isoMountShareStatus));
            if (grown == nullptr) return nullptr;
            report_->entry = static_cast<isoMountShareStatus *>(grown);
        }
        // Every entry is written again, not just the added ones: the comparison with the
        // publication can also change the state of entries copied before.
        for (std::size_t i = 0; i < n; ++i) put_entry(report_->entry[i], walk.entries[i]);
        put_counts(*report_, walk);
        return report_.release();
    }

  private:
    isoMountRestoreProgress progress_;
    void *context_;
    HealthPtr report_;
};

// The lean report: views of the walk's own texts.
struct StatusData {
    HealthWalk walk;
    std::vector<isoMountStatusView> views;
};

struct StatusHandle {
    isoMountStatusReport pub;  // first: the caller's pointer is this handle's
    StatusData *data;
};
// Standard layout is what makes the address of `pub` the address of the handle, so that
// free_status can cast back. The walk and its views sit behind a pointer and do not affect this
// layout.
static_assert(std::is_standard_layout_v<StatusHandle>);

// The text pointers are borrowed from the entry, while the numbers are copies. A view goes stale
// when its entry changes or moves: even moving a short string can change its c_str(), as its
// characters may be stored inside the string object.
isoMountStatusView view_of(const StatusEntry &e) noexcept {
    isoMountStatusView v{};
    v.name = e.name.c_str();
    v.path = e.path.c_str();
    v.mount_path = e.mount_path.c_str();
    v.source = e.source.c_str();
    v.state = e.state;
    v.action = e.action;
    v.mount_result = e.mount_result;
    v.sys_errno = e.sys_errno;
    return v;
}

void put_counts(isoMountStatusReport &report, const StatusData &data) noexcept {
    report.count = static_cast<int32_t>(data.walk.entries.size());
    report.shares = static_cast<int32_t>(data.walk.shares);
    report.problems = data.walk.problems;
    report.failed = data.walk.failed;
    // An empty report has a null `entry`, unlike the published one, which always has an array.
    report.entry = data.views.empty() ? nullptr : data.views.data();
}

// Takes only reports made by new_status, since the cast assumes a StatusHandle around the pointer.
// `data` may be null, but the views in it end with this call.
void free_status(isoMountStatusReport *report) noexcept {
    if (report == nullptr) return;
    auto *handle = reinterpret_cast<StatusHandle *>(report);
    delete handle->data;
    delete handle;
}

// A handle with an empty walk; NULL without memory.
StatusHandle *new_status() noexcept {
    auto *handle = new (std::nothrow) StatusHandle{};
    if (handle == nullptr) return nullptr;
    handle->data = new (std::nothrow) StatusData;
    if (handle->data == nullptr) {
        delete handle;
        return nullptr;
    }
    return handle;
}

// Builds one view per entry at the same index, replacing earlier views. Must run again after
// entries are added, as the vector may then have moved its strings.
bool make_views(StatusData &data) noexcept {
    try {
        data.views.clear();
        data.views.reserve(data.walk.entries.size());
        for (const StatusEntry &e : data.walk.entries) data.views.push_back(view_of(e));
        return true;
    } catch (...) {
        return false;
    }
}

class LeanSteps final : public RestoreSteps {
  public:
    LeanSteps(StatusData &data, isoMountStatusProgress progress, void *context)
        : data_(data), progress_(progress), context_(context) {}
    // Uses `data_` and not the parameter, so the walk being restored must be the one inside
    // `data_`, as status_restore_report arranges.
    bool checked(const HealthWalk &) noexcept override {
        if (make_views(data_)) return true;
        set_last_error("no memory for the health report: nothing was restored");
        return false;
    }
    void step(int32_t done, int32_t total, std::size_t index, const HealthWalk &walk) noexcept override {
        // The view made in checked() holds the old state and action, so it is replaced before the
        // callback gets it.
        data_.views[index] = view_of(walk.entries[index]);
        if (progress_ != nullptr) progress_(done, total, &data_.views[index], context_);
    }

  private:
    StatusData &data_;
    isoMountStatusProgress progress_;
    void *context_;
};

}  // namespace

isoMountHealth *health_report() noexcept {
    HealthWalk walk;
    if (!check_health(walk, true)) return nullptr;
    return published(walk).release();
}

isoMountHealth *restore_report(int flags, isoMountRestoreProgress progress, void *context) noexcept {
    HealthWalk walk;
    PublishedSteps steps(progress, context);
    // On failure the reason has been set by restore_health or by checked(), so no message is added
    // here.
    if (!restore_health(flags, walk, steps)) return nullptr;
    isoMountHealth *report = steps.finish(walk);
    // By now the restore has run; unlike the message in checked(), this one must not say that
    // nothing was restored.
    if (report == nullptr) set_last_error("no memory for the health report");
    return report;
}

void free_health_report(isoMountHealth *report) noexcept { free_health(report); }

isoMountStatusReport *status_report() noexcept {
    clear_last_error();
    StatusHandle *handle = new_status();
    // The order matters: the handle is tested before its data is used, and views are made only
    // from a finished walk. All three failures share one message.
    if (handle == nullptr || !check_health(handle->data->walk, true) || !make_views(*handle->data)) {
        free_status(handle != nullptr ? &handle->pub : nullptr);
        set_last_error("%s", kCannotCheck);
        return nullptr;
    }
    put_counts(handle->pub, *handle->data);
    return &handle->pub;
}

isoMountStatusReport *status_restore_report(int flags, isoMountStatusProgress progress, void *context) noexcept {
    // Allocated before the restore starts, so that a lack of memory here leaves the mounts
    // untouched.
    StatusHandle *handle = new_status();
    if (handle == nullptr) {
        set_last_error("no memory for the health report: nothing was restored");
        return nullptr;
    }
    LeanSteps steps(*handle->data, progress, context);
    if (!restore_health(flags, handle->data->walk, steps)) {
        free_status(&handle->pub);
        return nullptr;
    }
    // The publication's check may have added entries (and moved the walk's texts): new views.
    if (!make_views(*handle->data)) {
        free_status(&handle->pub);
        set_last_error("no memory for the health report");
        return nullptr;
    }
    put_counts(handle->pub, *handle->data);
    return &handle->pub;
}

// Reports from status_report and status_restore_report come from new and belong here; those of
// health_report and restore_report come from calloc and need free_health_report.
void free_status_report(isoMountStatusReport *report) noexcept { free_status(report); }

}  // namespace isomount::ops

