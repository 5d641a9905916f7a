// A Qt plugin of the kind every QNetworkAccessManager loads from the plugin
// folders ("networkaccess"), which says so as soon as it is loaded: code of
// the user's that a privileged provider must never run.
#include <QObject>

#include <cstdio>

class FakeNetworkPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.NetworkAccessBackendFactory")
};

namespace {

[[gnu::constructor]] void announce() {
    std::fputs("planted plugin loaded\n", stderr);
}

} // namespace

#include "fake_network_plugin.moc"
