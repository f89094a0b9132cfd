// The panels' key/value cache of the dashboard reply, with subscribers.
'use strict';

window.PanelStore = function (dashboardPath, request) {
  const data = {};
  const subs = {};
  const any = [];
  function emit(k) {
    (subs[k] || []).concat(any).forEach(function (fn) { try { fn(data[k], k); } catch (e) { /* a subscriber's fault stays its own */ } });
  }
  const Store = {
    get: function (k) { return data[k]; },
    set: function (k, v) { data[k] = v; emit(k); },
    patch: function (o) { Object.keys(o || {}).forEach(function (k) { Store.set(k, o[k]); }); },
    on: function (k, fn) { (subs[k] = subs[k] || []).push(fn); },
    onAny: function (fn) { any.push(fn); },
    // Copies every present key of the dashboard reply; a failure changes nothing.
    refresh: async function (keys) {
      let r;
      try { r = await request('GET', dashboardPath); } catch (e) { return false; }
      if (!r || typeof r !== 'object') return false;
      keys.forEach(function (k) { if (r[k] !== undefined) Store.set(k, r[k]); });
      if (r.stats && r.creditos === undefined) Store.set('creditos', r.stats);
      return true;
    },
  };
  return Store;
};
