// The standard PAC helper functions, defined before the PAC script in every run. Name resolution
// goes through the host's dns_resolve(name): an IPv4 address text, or no value when the name does
// not resolve; dns_resolve("") answers this computer's own address.
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function isPlainHostName(host) { return String(host).indexOf('.') == -1; }
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function shExpMatch(str, pattern) {
  var re = '^';
  pattern = String(pattern);
  for (var i = 0; i < pattern.length; i++) {
    var c = pattern.charAt(i);
    if (c == '*') re += '.*';
    else if (c == '?') re += '.';
    else if ('\\^$.|+()[]{}/'.indexOf(c) != -1) re += '\\' + c;
    else re += c;
  }
  return new RegExp(re + '$').test(String(str));
}
function myIpAddress() {
  var ip = dns_resolve('');
  return (typeof ip == 'string' && ip.length > 0) ? ip : '127.0.0.1';
}
function dnsResolve(host) {
  var ip = dns_resolve(String(host));
  return (typeof ip == 'string' && ip.length > 0) ? ip : null;
}
function isResolvable(host) { return dnsResolve(host) != null; }
function convert_addr(ipchars) {
  var b = String(ipchars).split('.');
  return ((b[0] & 0xff) << 24) | ((b[1] & 0xff) << 16) | ((b[2] & 0xff) << 8) | (b[3] & 0xff);
}
function isInNet(ipaddr, pattern, maskstr) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ipaddr));
  if (m == null) {
    ipaddr = dnsResolve(ipaddr);
    if (ipaddr == null) return false;
  } else if (m[1] > 255 || m[2] > 255 || m[3] > 255 || m[4] > 255) {
    return false;
  }
  var mask = convert_addr(maskstr);
  return (convert_addr(ipaddr) & mask) == (convert_addr(pattern) & mask);
}
function convert_addr6(text) {
  text = String(text);
  var v4 = /^(.*:)(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (v4) {
    var n = convert_addr(v4[2]) >>> 0;
    text = v4[1] + (n >>> 16).toString(16) + ':' + (n & 0xffff).toString(16);
  }
  var halves = text.split('::');
  if (halves.length > 2) return null;
  var head = halves[0].length ? halves[0].split(':') : [];
  var tail = halves.length == 2 && halves[1].length ? halves[1].split(':') : [];
  var fill = 8 - head.length - tail.length;
  if (halves.length == 1 ? fill != 0 : fill < 0) return null;
  var groups = head.slice(0);
  for (var i = 0; i < fill; i++) groups.push('0');
  groups = groups.concat(tail);
  var out = [];
  for (var j = 0; j < 8; j++) {
    if (!/^[0-9a-fA-F]{1,4}$/.test(groups[j])) return null;
    out.push(parseInt(groups[j], 16));
  }
  return out;
}
function isInNetEx4(ipaddr, prefix) {
  var p = String(prefix).split('/');
  if (p.length != 2 || !/^\d+\.\d+\.\d+\.\d+$/.test(ipaddr) || !/^\d+\.\d+\.\d+\.\d+$/.test(p[0])) return false;
  var bits = parseInt(p[1], 10);
  if (!(bits >= 0 && bits <= 32)) return false;
  var mask = bits == 0 ? 0 : (~0 << (32 - bits));
  return (convert_addr(ipaddr) & mask) == (convert_addr(p[0]) & mask);
}
function isInNetEx6(ipaddr, prefix) {
  var p = String(prefix).split('/');
  if (p.length != 2) return false;
  var a = convert_addr6(ipaddr), b = convert_addr6(p[0]);
  var bits = parseInt(p[1], 10);
  if (a == null || b == null || !(bits >= 0 && bits <= 128)) return false;
  for (var i = 0; i < 8 && bits > 0; i++, bits -= 16) {
    var mask = bits >= 16 ? 0xffff : (0xffff << (16 - bits)) & 0xffff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}
function isInNetEx(ipaddr, prefix) {
  ipaddr = String(ipaddr);
  return ipaddr.indexOf(':') == -1 ? isInNetEx4(ipaddr, prefix) : isInNetEx6(ipaddr, prefix);
}
var pac_wdays = {SUN: 0, MON: 1, TUE: 2, WED: 3, THU: 4, FRI: 5, SAT: 6};
var pac_months = {JAN: 0, FEB: 1, MAR: 2, APR: 3, MAY: 4, JUN: 5, JUL: 6, AUG: 7, SEP: 8, OCT: 9, NOV: 10, DEC: 11};
function pac_args(args) {
  var list = Array.prototype.slice.call(args), gmt = false;
  if (list.length && list[list.length - 1] == 'GMT') { gmt = true; list.pop(); }
  return {list: list, gmt: gmt};
}
function pac_in_range(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function getDay(d, gmt) { return gmt ? d.getUTCDay() : d.getDay(); }
function getMonth(d, gmt) { return gmt ? d.getUTCMonth() : d.getMonth(); }
function weekdayRange() {
  var a = pac_args(arguments), l = a.list;
  var lo = pac_wdays[l[0]];
  if (lo === undefined) return false;
  var hi = l.length > 1 ? pac_wdays[l[1]] : lo;
  if (hi === undefined) return false;
  return pac_in_range(getDay(new Date(), a.gmt), lo, hi);
}
function dateRange() {
  var a = pac_args(arguments), l = a.list, now = new Date(), g = a.gmt;
  var day = g ? now.getUTCDate() : now.getDate(), mon = getMonth(now, g);
  var year = g ? now.getUTCFullYear() : now.getFullYear();
  function part(x) {
    if (typeof x == 'string' && pac_months[x] !== undefined) return {k: 'm', v: pac_months[x]};
    var n = Number(x);
    if (isNaN(n)) return null;
    return n > 31 ? {k: 'y', v: n} : {k: 'd', v: n};
  }
  var ps = [];
  for (var i = 0; i < l.length; i++) { var p = part(l[i]); if (p == null) return false; ps.push(p); }
  function value(kinds, y, m, d) {
    var v = 0;
    if (kinds.indexOf('y') != -1) v += y * 10000;
    if (kinds.indexOf('m') != -1) v += m * 100;
    if (kinds.indexOf('d') != -1) v += d;
    return v;
  }
  function split(list) {
    var r = {y: 0, m: 0, d: 0, kinds: ''};
    for (var i = 0; i < list.length; i++) { r[list[i].k] = list[i].v; r.kinds += list[i].k; }
    return r;
  }
  if (ps.length == 1) {
    var p0 = ps[0];
    return p0.k == 'd' ? day == p0.v : p0.k == 'm' ? mon == p0.v : year == p0.v;
  }
  if (ps.length % 2 != 0 || ps.length > 6) return false;
  var lo = split(ps.slice(0, ps.length / 2)), hi = split(ps.slice(ps.length / 2));
  if (lo.kinds != hi.kinds) return false;
  var cur = value(lo.kinds, year, mon, day);
  var a1 = value(lo.kinds, lo.y, lo.m, lo.d), b1 = value(hi.kinds, hi.y, hi.m, hi.d);
  return lo.kinds.indexOf('y') != -1 ? (cur >= a1 && cur <= b1) : pac_in_range(cur, a1, b1);
}
function timeRange() {
  var a = pac_args(arguments), l = a.list, now = new Date(), g = a.gmt;
  for (var i = 0; i < l.length; i++) { l[i] = Number(l[i]); if (isNaN(l[i])) return false; }
  var h = g ? now.getUTCHours() : now.getHours(), m = g ? now.getUTCMinutes() : now.getMinutes();
  var s = g ? now.getUTCSeconds() : now.getSeconds(), cur = h * 3600 + m * 60 + s;
  if (l.length == 1) return h == l[0];
  if (l.length == 2) return l[0] == l[1] ? h == l[0] : pac_in_range(cur, l[0] * 3600, l[1] * 3600 - 1);
  if (l.length == 4) return pac_in_range(cur, l[0] * 3600 + l[1] * 60, l[2] * 3600 + l[3] * 60 - 1);
  if (l.length == 6) return pac_in_range(cur, l[0] * 3600 + l[1] * 60 + l[2], l[3] * 3600 + l[4] * 60 + l[5]);
  return false;
}
function findProxyForURL(url, host) {
  return typeof FindProxyForURLEx == 'function' ? FindProxyForURLEx(url, host) : FindProxyForURL(url, host);
}
