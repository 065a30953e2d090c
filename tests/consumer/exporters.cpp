#include <velnora/http_endpoint.h>
#include <velnora/metrics.h>
#include <velnora/prometheus.h>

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
  return 0;
}
