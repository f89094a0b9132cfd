// Controls of the payment page, all in the browser: countdown, gateway and
// plan choice, copying the code and a demonstration check. No server is asked.
(function () {
  'use strict';

  function $(id) { return document.getElementById(id); }
  function setText(id, v) { var e = $(id); if (e) e.textContent = v; }
  function preco(n) { return 'R$ ' + n + ',00'; }

  var restante = 14 * 60 + 59;
  var timer = null;
  var plano = { nome: 'Pro', preco: 19, conns: 3 };
  var tentativas = 0;

  function mostrar() {
    var e = $('countdown');
    if (!e) return;
    if (restante <= 0) { e.textContent = 'Expirado'; e.classList.add('urgent'); return; }
    var m = Math.floor(restante / 60), s = restante % 60;
    e.textContent = (m < 10 ? '0' : '') + m + ':' + (s < 10 ? '0' : '') + s;
    e.classList.toggle('urgent', restante < 120);
  }
  function tick() {
    restante--;
    mostrar();
    if (restante <= 0) { clearInterval(timer); timer = null; }
  }

  function escolherPlano(b) {
    document.querySelectorAll('.plan-opt').forEach(function (x) { x.classList.toggle('selected', x === b); });
    plano = { nome: b.getAttribute('data-plan'), preco: Number(b.getAttribute('data-price')), conns: b.getAttribute('data-conns') };
    setText('sumPlan', 'Plano ' + plano.nome);
    setText('sumConns', plano.conns + ' simultâneas');
    setText('bdPlan', plano.nome);
    setText('bdTotal', preco(plano.preco));
    setText('mobileTotal', preco(plano.preco));
    setText('stepTotal', preco(plano.preco));
  }

  function copiar() {
    var inp = $('pixCode'), b = $('btnCopy');
    function feito() { b.textContent = 'Copiado!'; setTimeout(function () { b.textContent = 'Copiar'; }, 2000); }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(inp.value).then(feito, function () { inp.select(); document.execCommand('copy'); feito(); });
    } else { inp.select(); document.execCommand('copy'); feito(); }
  }

  function verificar() {
    var w = $('waitText');
    w.textContent = 'Verificando...';
    setTimeout(function () {
      tentativas++;
      if (tentativas === 1) { w.textContent = 'Aguardando pagamento... (verifique novamente)'; return; }
      if (timer) { clearInterval(timer); timer = null; }
      var ate = new Date(Date.now() + 30 * 86400000);
      var d = String(ate.getDate()).padStart(2, '0') + '/' + String(ate.getMonth() + 1).padStart(2, '0') + '/' + ate.getFullYear();
      setText('rcPlan', plano.nome);
      setText('rcValue', preco(plano.preco));
      setText('rcUntil', d);
      setText('rcTx', 'PIX-' + String(Date.now()).slice(-8));
      $('done').hidden = false;
    }, 1800);
  }

  function init() {
    mostrar();
    timer = setInterval(tick, 1000);
    document.querySelectorAll('.gw').forEach(function (g) {
      g.addEventListener('click', function () {
        document.querySelectorAll('.gw').forEach(function (x) { x.classList.toggle('selected', x === g); });
      });
    });
    document.querySelectorAll('.plan-opt').forEach(function (b) { b.addEventListener('click', function () { escolherPlano(b); }); });
    $('btnCopy').addEventListener('click', copiar);
    $('btnCheck').addEventListener('click', verificar);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
