// Landing page: the plan list with its detail pane and the package grid,
// drawn over the landing store (landingStore.js, loaded before this file).
// Every text from the server goes into the page with textContent.
(function () {
  'use strict';

  var S = LandingStore({ loginPrefixo: '✓ ', rolagem: 40 });
  var el = S.el, clear = S.clear, num = S.num, precoCurto = S.precoCurto,
    comprarPlano = S.comprarPlano, comprarPacote = S.comprarPacote;

  // ------------------------------------------------------------ plans
  function renderPlanos(estado) {
    var planos = S.planos();
    var list = document.getElementById('planList');
    var det = document.getElementById('planDetail');
    if (!list || !det) return;
    if (estado === 'erro') {
      clear(list); clear(det);
      det.appendChild(el('p', 'lp-msg', 'Não foi possível carregar os planos. Recarregue a página.'));
      return;
    }
    clear(list); clear(det);
    if (!planos.length) { det.appendChild(el('p', 'lp-msg', 'Nenhum plano disponível no momento.')); return; }
    var sel = planos.find(function (p) { return p.destaque; }) || planos[0];
    planos.forEach(function (p) {
      var row = el('div', 'plan-row');
      row.setAttribute('data-id', p.id);
      var left = el('div');
      left.appendChild(el('strong', null, p.nome));
      var con = num(p.maximo_conexoes) || 0;
      left.appendChild(el('small', null, con + ' ' + (con > 1 ? 'conexões' : 'conexão') + ' · ' + (p.maximo_dias || 0) + ' dias'));
      row.appendChild(left);
      row.appendChild(el('span', 'price', precoCurto(p.preco)));
      row.addEventListener('click', function () { selecionar(p); });
      list.appendChild(row);
    });
    selecionar(sel);
  }
  function selecionar(p) {
    var list = document.getElementById('planList');
    var det = document.getElementById('planDetail');
    Array.prototype.forEach.call(list.children, function (r) {
      r.classList.toggle('active', r.getAttribute('data-id') === String(p.id));
    });
    clear(det);
    if (p.tag) det.appendChild(el('span', 'pd-tag', p.tag));
    det.appendChild(el('h3', null, p.nome));
    det.appendChild(el('div', 'pd-price', precoCurto(p.preco)));
    det.appendChild(el('div', 'pd-per', 'por ' + (p.maximo_dias || 0) + ' dias'));
    var chips = el('div', 'pd-chips');
    if (p.maximo_conexoes) chips.appendChild(el('span', null, p.maximo_conexoes + ' conexões simultâneas'));
    if (p.maximo_dias) chips.appendChild(el('span', null, p.maximo_dias + ' dias de validade'));
    if (p.download_mbps) chips.appendChild(el('span', null, '↓ ' + p.download_mbps + ' Mbps'));
    if (p.upload_mbps) chips.appendChild(el('span', null, '↑ ' + p.upload_mbps + ' Mbps'));
    det.appendChild(chips);
    var prot = [];
    if (p.protocolo_ssh) prot.push('SSH');
    if (p.protocolo_v2ray) prot.push('V2Ray');
    if (p.protocolo_udp) prot.push('UDP');
    if (prot.length) {
      var box = el('div', 'pd-proto');
      box.appendChild(el('strong', null, 'Protocolos incluídos: '));
      box.appendChild(document.createTextNode(prot.join(', ') + ' disponíveis sem custo extra neste plano.'));
      det.appendChild(box);
    }
    if (p.descricao) det.appendChild(el('p', 'pd-desc', p.descricao));
    var ul = el('ul', 'pd-feat');
    (Array.isArray(p.features) ? p.features : []).forEach(function (f) { ul.appendChild(el('li', null, '✓ ' + f)); });
    det.appendChild(ul);
    var act = el('div', 'pd-actions');
    var go = el('button', 'btn-primary', 'Começar Agora');
    go.type = 'button';
    go.addEventListener('click', function () { comprarPlano(p.id); });
    var more = el('button', 'btn-ghost', 'Saiba Mais');
    more.type = 'button';
    act.appendChild(go);
    act.appendChild(more);
    det.appendChild(act);
  }

  // ------------------------------------------------------------ packages
  function renderPacotes(estado) {
    var grid = document.getElementById('pacoteGrid');
    if (!grid) return;
    S.desenharPacotes(grid, estado, { vazio: 'Nenhum pacote de créditos disponível no momento.', itens: 5, botao: 'Comprar Pacote', abrir: function (k) { comprarPacote(k.id); } });
  }

  S.montar({ renderPlanos: renderPlanos, renderPacotes: renderPacotes });
})();
