#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>
#include <velnora/pushgateway.h>

#include <iostream>
#include <memory>

int main() {
  auto metrics = std::make_shared<velnora::Metrics>();
  metrics->add("requests", 3);
  velnora::PrometheusExposition exposition;
  exposition.add(velnora::PrometheusFamily("app_events", "event", "Events"), *metrics);
  std::cout << exposition.render();
  velnora::HttpEndpoint endpoint;
  endpoint.expose(velnora::PrometheusFamily("app_events", "event"), metrics);
  std::cout << "listening on " << endpoint.address() << (endpoint.port() != 0 ? ":port" : ":0")
            << "\n";
  // Nothing is sent before a push.
  velnora::Pushgateway gateway("http://127.0.0.1:9091", "consumer/job", {{"instance", ""}});
  gateway.add(velnora::PrometheusFamily("app_events", "event"), *metrics);
  std::cout << "would push to " << gateway.path() << "\n";
  return 0;
}
