// The machines screen's module: the cluster's node figures and the pieces
// the screen is drawn with (node card, tables, tabs, dialog fields), shared
// by the admin page's own Máquinas screen (adminMaquinas.js) and the
// stand-alone Machines module (adminMachines.js); each of those says only
// what its layout shows and does.
// Every server text goes into the page as text, never as markup.
'use strict';

(function () {
  const U = window.Utils;
  const h = U.h;
  const dash = '—';

  // ---------- figures ----------
  function pctClass(p) { return p >= 90 ? 'danger' : p >= 70 ? 'warn' : 'safe'; }
  function pctText(p) { return p === null || p === undefined ? dash : p + '%'; }
  function intOr(text, def) {
    const v = parseInt(String(text === undefined || text === null ? '' : text).trim(), 10);
    return isFinite(v) ? v : def;
  }
  function statusOf(s) {
    if (s === 'online') return { cls: 'online', label: 'Online' };
    if (s === 'degraded') return { cls: 'degraded', label: 'Degradado' };
    return { cls: 'offline', label: 'Offline' };
  }
  // The metrics answer as a map by node id.
  function metricsMap(answer) {
    const map = {};
    ((answer && answer.metrics) || []).forEach((m) => { map[m.node_id] = m; });
    return map;
  }
  // A node's load figures from its metrics (null where there are none) and its load limit.
  function figures(n, metrics) {
    const m = metrics[n.id];
    const limit = Number((m && m.carga_limite) || n.carga_limite) || 0;
    if (!m) return { cpu: null, ram: null, sessions: null, load: null, limit: limit };
    const online = Number(m.usuarios_online) || 0;
    return { cpu: Math.round(Number(m.cpu_pct) || 0), ram: Math.round(Number(m.ram_pct) || 0), sessions: online,
      load: limit > 0 ? Math.round(online / limit * 100) : null, limit: limit };
  }
  // The counts of a node list: total, online, degraded, offline (not online) and live sessions.
  function counts(nodes, metrics) {
    const online = nodes.filter((n) => n.status === 'online').length;
    const sessions = nodes.reduce((a, n) => a + (figures(n, metrics).sessions || 0), 0);
    return { total: nodes.length, online: online, degraded: nodes.filter((n) => n.status === 'degraded').length,
      offline: nodes.length - online, sessions: sessions };
  }

  // ---------- pieces ----------
  function statusChip(s) {
    const i = statusOf(s);
    return h('span', { class: 'status-chip ' + i.cls }, h('span', { class: 'status-dot' + (i.cls === 'online' ? ' pulse' : '') }), i.label);
  }
  // A small shield drawn as SVG (no emoji font needed).
  function shield() {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('class', 'role-shield');
    svg.setAttribute('aria-hidden', 'true');
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', 'M8 1 2 3.5V8c0 3.3 2.6 6.2 6 7 3.4-.8 6-3.7 6-7V3.5L8 1z');
    svg.appendChild(p);
    return svg;
  }
  // MASTER or WORKER; withShield: the master's badge carries the shield.
  function roleBadge(r, withShield) {
    if (r !== 'master') return h('span', { class: 'role-badge worker' }, 'WORKER');
    return h('span', { class: 'role-badge master' }, withShield ? shield() : null, 'MASTER');
  }
  function metricBar(label, p) {
    const fill = h('span', { class: 'node-bar-fill ' + (p === null ? 'none' : pctClass(p)) });
    fill.style.width = (p === null ? 0 : Math.max(0, Math.min(100, p))) + '%';
    return h('div', { class: 'node-bar' }, h('div', { class: 'node-bar-head' }, h('span', { text: label }),
      h('span', { class: 'node-bar-val ' + (p === null ? '' : pctClass(p)), text: pctText(p) })),
      h('div', { class: 'node-bar-track' }, fill));
  }
  function statCard(label, value, variant) {
    return h('div', { class: 'maq-stat ' + (variant || '') }, h('div', { class: 'maq-stat-value', text: String(value) }),
      h('div', { class: 'maq-stat-label', text: label }));
  }
  // The counters row: labels are [label, counts key, variant].
  function stats(nodes, metrics, labels) {
    const c = counts(nodes, metrics);
    return h('div', { class: 'maq-stats' }, labels.map((l) => statCard(l[0], c[l[1]], l[2])));
  }
  function iconBtn(text, title, onclick, cls) {
    return h('button', { type: 'button', class: 'maq-icon-btn ' + (cls || ''), text: text, title: title, 'aria-label': title, onclick: onclick });
  }
  function input(name, value, type, placeholder) {
    return h('input', { class: 'input', name: name, type: type || 'text', value: value === undefined || value === null ? '' : String(value),
      placeholder: placeholder });
  }
  function roleSelect(current) {
    const s = h('select', { class: 'input', name: 'role' }, h('option', { value: 'node', text: 'Worker' }), h('option', { value: 'master', text: 'Master' }));
    s.value = current === 'master' ? 'master' : 'node';
    return s;
  }
  function toggle(name, label, on) {
    return h('label', { class: 'maq-toggle' }, h('input', { type: 'checkbox', name: name, checked: !!on }), h('span', { text: label }));
  }
  function randomSecret() {
    const b = new Uint8Array(20);
    crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  }
  function empty(text) { return h('div', { class: 'maq-empty', text: text }); }
  // A table of the screen: the column titles and the rows.
  function table(heads, rows) {
    return h('div', { class: 'table-wrap' }, h('table', { class: 'data-table maq-table' },
      h('thead', null, h('tr', null, heads.map((t) => h('th', { text: t })))), h('tbody', null, rows)));
  }
  // A tab bar of class cls: tabs are [id, label]; active is marked (none: null);
  // a click calls onShow(id); extra comes after the tabs. bar.select(id) marks a tab.
  function tabBar(cls, tabs, active, onShow, extra) {
    const bar = h('div', { class: cls, role: 'tablist' }, tabs.map((t) => h('button', { type: 'button', role: 'tab',
      class: 'tab-btn' + (active === t[0] ? ' active' : ''), dataset: { tab: t[0] }, text: t[1], onclick: () => onShow(t[0]) })), extra);
    bar.select = (id) => U.$$('.tab-btn', bar).forEach((b) => b.classList.toggle('active', b.dataset.tab === id));
    return bar;
  }
  // Dialog fields from data: [label, name, value, type, placeholder], or [label, control].
  function fields(list) {
    return list.map((f) => U.field(f[0], f[1] instanceof Node ? f[1] : input(f[1], f[2], f[3], f[4])));
  }
  // A dialog that sends one request:
  //   o.title, o.ok (the confirm label), o.body (the fields)
  //   o.required   [name, warning]: the first empty one is warned, in order
  //   o.check(body)   the dialog's own rule after them: a warning or null
  //   o.request(body) the request body; o.call(req) sends it
  //   o.done(answer, req) follows success (the dialog is closed).
  // A refused request keeps the dialog open with the server's text toasted.
  function formDialog(o) {
    Modal.form({ title: o.title, confirmText: o.ok, body: o.body,
      onConfirm: async (body, close, button) => {
        const missing = (o.required || []).find((r) => !U.val(body, r[0]));
        if (missing) return U.warn(missing[1]);
        const refused = o.check ? o.check(body) : null;
        if (refused) return U.warn(refused);
        const req = o.request(body);
        const r = await U.run(button, () => o.call(req), close);
        if (r.ok) o.done(r.value, req);
      } });
  }
  // A node's card with its figures f; the look says what the screen shows:
  //   look.dataset       the card carries the node's id (data-node)
  //   look.ident         the class of the block holding the name (none: a plain block)
  //   look.lines(n)      the lines under the name: [class, text]
  //   look.shield        the master's badge carries the shield
  //   look.counters(n, f) the counters after the live sessions
  //   look.actions(n)    the action buttons
  function nodeCard(n, f, look) {
    return h('div', { class: 'node-card ' + statusOf(n.status).cls + (n.role === 'master' ? ' master' : ''), dataset: look.dataset ? { node: n.id } : null },
      h('div', { class: 'node-card-head' },
        h('div', { class: look.ident || null }, h('div', { class: 'node-name', text: n.id }), look.lines(n).map((l) => h('div', { class: l[0], text: l[1] }))),
        h('div', { class: 'node-badges' }, roleBadge(n.role, look.shield), statusChip(n.status))),
      h('div', { class: 'node-metrics' }, metricBar('CPU', f.cpu), metricBar('RAM', f.ram), metricBar('Carga', f.load)),
      h('div', { class: 'node-counters' }, h('span', null, h('b', { text: f.sessions === null ? dash : String(f.sessions) }), ' sessões'), look.counters(n, f)),
      h('div', { class: 'node-actions' }, look.actions(n)));
  }
  // Removes a node after a confirmation; message(n) is the question, done(answer) follows success.
  function removeNode(n, message, done) {
    Modal.confirm({ title: 'Remover node', variant: 'danger', confirmText: 'Remover', message: message,
      onConfirm: () => API.removerMaquina(n.id).then(done, (e) => Modal.toast(U.errText(e), 'danger')) });
  }

  // After a node was added: what the administrator copies into the new
  // node's initialisation. The reply never carries the cluster secret (it is
  // not sent back in the clear): the node takes the one chosen when the
  // master was initialised, and pins the master's CA by its SHA-256
  // fingerprint, ca_sha256 (empty when the master's certificate could not
  // be read).
  function copyable(cls, text) {
    const code = h('code', { class: 'maq-copy-value ' + cls, text: text });
    const copy = () => {
      const done = () => Modal.toast('Copiado', 'success');
      if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, () => Modal.toast(text, 'info'));
      else Modal.toast(text, 'info');
    };
    return h('div', { class: 'maq-copy-row' }, code, h('button', { type: 'button', class: 'btn btn-secondary btn-sm', text: 'Copiar', onclick: copy }));
  }
  function nodeAdded(answer, nodeId) {
    const ca = String((answer && answer.ca_sha256) || '');
    const detail = h('div', { class: 'maq-node-added' },
      h('p', { class: 'maq-hint', text: 'No novo node, na inicialização como worker:' }),
      U.field('Nome do node (cluster_node_id)', copyable('maq-added-id', String(nodeId))),
      ca ? U.field('Fingerprint do CA da master (master_ca_sha256)', copyable('maq-added-ca', ca))
        : h('p', { class: 'maq-hint maq-added-ca-none', text: 'Fingerprint do CA da master indisponível: o certificado da master não pôde ser lido.' }),
      h('p', { class: 'maq-hint maq-added-secret', text: 'Secret: use o mesmo definido ao inicializar a master. Ele não é reenviado pelo painel.' }));
    return Modal.alert({ title: 'Node ' + nodeId + ' adicionado', message: (answer && answer.mensagem) || '', detail: detail });
  }

  // Why no cluster runs, from the refusal of a route that needs one: the
  // failure of this server's cluster start that the server kept
  // ("falha_inicio"), or '' when the start did not fail (or none was tried).
  function startFailure(err) {
    const d = err && err.data;
    return d && typeof d.falha_inicio === 'string' ? d.falha_inicio : '';
  }
  // The banner that says the cluster did not start and why; null without a failure.
  function failureBanner(text) {
    if (!text) return null;
    return h('div', { class: 'banner banner-warn maq-start-failure', role: 'alert' },
      h('strong', { text: 'O cluster não iniciou neste servidor' }),
      h('p', { class: 'maq-failure-text', text: text }),
      h('p', { class: 'maq-hint', text: 'Corrija o que a mensagem indica e reinicie o serviço.' }));
  }

  window.MachinesCore = {
    nodeAdded: nodeAdded, startFailure: startFailure, failureBanner: failureBanner,
    dash: dash, pctClass: pctClass, pctText: pctText, intOr: intOr, statusOf: statusOf, metricsMap: metricsMap, figures: figures,
    counts: counts, statusChip: statusChip, roleBadge: roleBadge, metricBar: metricBar, statCard: statCard, stats: stats,
    iconBtn: iconBtn, field: U.field, input: input, val: U.val, roleSelect: roleSelect, toggle: toggle, randomSecret: randomSecret,
    removeNode: removeNode, empty: empty, table: table, tabBar: tabBar, fields: fields, nodeCard: nodeCard, formDialog: formDialog,
  };
})();
