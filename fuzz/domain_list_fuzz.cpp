#include "fuzz/fuzz_check.h"
#include "kit/route/domain_list.h"

#include <QRegularExpression>

namespace DomainList = tovani::kit::DomainList;

// Any entry: either refused, or a bare lower-case domain with a dot inside that
// normalises to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QRegularExpression domain(QStringLiteral("^[a-z0-9.\\-]+$"));

    const std::optional<QString> result = DomainList::normalize(tovani::fuzz::text(data, size));
    if (!result) {
        return 0;
    }
    FUZZ_CHECK(domain.match(*result).hasMatch());
    FUZZ_CHECK(result->contains(u'.'));
    FUZZ_CHECK(!result->startsWith(u'.') && !result->endsWith(u'.'));
    FUZZ_CHECK(DomainList::normalize(*result) == result);
    return 0;
}
