// Reseller page, shared part: Utils, Store, Modal and syncOnline.
'use strict';

const RevendaKit = PanelKit.create({ gradients: 6, toastMs: 2800, countMs: 700, ease: 'quad', debounceMs: 280, timer: 'sm' });
const Utils = RevendaKit.Utils;
const Modal = RevendaKit.Modal;
const h = PanelKit.h;
const Store = PanelStore('/api/revenda/dashboard', RevendaKit.request);
const REVENDA_KEYS = ['stats', 'clientes', 'planos', 'representantes', 'transacoes', 'sessoes', 'calculado_em',
  'creditos', 'trafico24h', 'meta', 'landing', 'config', 'topReps', 'topRevendedores'];
Store.refreshAll = function () { return Store.refresh(REVENDA_KEYS); };

// The live session count into every live "online" element and the sidebar badge.
function syncOnline(count) {
  document.querySelectorAll('[data-live="online"]').forEach(function (el) { el.textContent = Utils.fmtInt(count); });
}

function profileName() {
  const m = Store.get('meta') || Store.get('usuario');
  return (m && typeof m === 'object' && (Utils.text(m.usuario) || Utils.text(m.nome))) || 'Revenda';
}
