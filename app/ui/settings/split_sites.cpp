/*
 * Edits the stored site list in place through the settings and then starts a reload of the tunnel,
 * in that order, so that the reload finds the new list.
 */
#include "app/ui/settings/split_sites.h"

#include "app/ui/model/core_model.h"
#include "kit/route/domain_list.h"

namespace tovani::ui {

// True means the text was accepted, not that the list grew: a repeated domain also gives true. A
// null model gives false.
bool SplitSites::add(CoreModel* model, const QString& typed) const {
    if (!model) {
        return false;
    }
    const auto entry = kit::DomainList::normalize(typed);
    if (!entry) {
        return false;
    }
    model->settings().modifySplitDomains([&](QStringList& domains) {
        // Compares the normalised form, so two spellings of one domain count as a duplicate.
        if (!domains.contains(*entry)) {
            domains.append(*entry);
        }
    });
    // Also for an entry that was listed already.
    model->startReloadTunnelConfig();
    return true;
}

void SplitSites::remove(CoreModel* model, const QString& entry) const {
    if (!model) {
        return;
    }
    model->settings().modifySplitDomains([&](QStringList& domains) { domains.removeAll(entry); });
    model->startReloadTunnelConfig();
}

} // namespace tovani::ui
