// A backend for the StatsD daemon that statsd_daemon_test.sh starts: it
// sends nothing anywhere, and keeps the largest datagram the daemon took
// from each sender's UDP port, which the management port's `stats` command
// then prints as `velnora_probe.largest_from_<port>: <bytes>`.
exports.init = function (startupTime, config, events) {
  const largest = {};
  events.on('packet', function (packet, rinfo) {
    // Datagrams arrive as buffers, what a TCP connection carried as text.
    if (Buffer.isBuffer(packet)) {
      largest[rinfo.port] = Math.max(largest[rinfo.port] || 0, packet.length);
    }
  });
  events.on('status', function (write) {
    for (const port in largest) {
      write(null, 'velnora_probe', 'largest_from_' + port, largest[port]);
    }
  });
  return true;
};
