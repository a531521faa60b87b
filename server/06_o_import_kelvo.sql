-- o_import_kelvo(emitent): takes the rows of the calling session's tempvekdoc
-- into kelvo.documente_casa for that issuer, once that issuer has logged in on
-- this session (see parola_operator).
--
-- It is split in two. o_import_kelvo runs with the caller's rights: as the
-- owner of the caller's tempvekdoc it lets kelvo_owner read that table.
-- kelvo_importa_randuri runs as kelvo_owner: it checks the login, makes sure
-- that reading the table runs none of the caller's code (no row policies, whose
-- expressions could call the caller's functions; only built-in column types,
-- so no cast of the caller's making), then reads and writes with plain SQL over
-- the table, slice by slice, so its memory does not grow with the table.

-- The calling session's tempvekdoc, or the error that says it is missing.
create function public.kelvo_tempvekdoc()
    returns regclass
    language plpgsql stable
    set search_path = pg_catalog, pg_temp
as $$
declare
    v_tabela constant regclass := to_regclass('pg_temp.tempvekdoc');
begin
    if v_tabela is null then
        raise exception 'Tabela temporara tempvekdoc nu exista in aceasta sesiune'
            using errcode = '42P01',
                  hint = 'Incarcati intai fisierul, apoi importati.';
    end if;
    return v_tabela;
end
$$;
alter function public.kelvo_tempvekdoc() owner to kelvo_owner;
revoke all on function public.kelvo_tempvekdoc() from public;
grant execute on function public.kelvo_tempvekdoc() to qul;

-- Why a row of tempvekdoc is refused, or null when it is taken over. Rows
-- without casa or datadoc, with a date that is no day, or with an amount that
-- is no number are refused. Plain SQL so that the planner inlines it.
create function kelvo.kelvo_motiv_respingere(
        p_casa integer, p_datadoc date, p_valincas float8, p_valplata float8,
        p_proctva float8, p_valtva float8, p_comision float8)
    returns text
    language sql stable parallel safe
as $$
    select nullif(concat_ws(', ',
               case
                   when p_casa is null and p_datadoc is null then 'lipsesc casa si datadoc'
                   when p_casa is null then 'lipseste casa'
                   when p_datadoc is null then 'lipseste datadoc'
               end,
               case when not isfinite(p_datadoc) then 'datadoc infinita' end,
               'valoare nefinita in ' || nullif(concat_ws(', ',
                   case when p_valincas in ('NaN', 'Infinity', '-Infinity') then 'valincas' end,
                   case when p_valplata in ('NaN', 'Infinity', '-Infinity') then 'valplata' end,
                   case when p_proctva in ('NaN', 'Infinity', '-Infinity') then 'proctva' end,
                   case when p_valtva in ('NaN', 'Infinity', '-Infinity') then 'valtva' end,
                   case when p_comision in ('NaN', 'Infinity', '-Infinity') then 'comision' end), '')),
           '')
$$;
alter function kelvo.kelvo_motiv_respingere(integer, date, float8, float8, float8, float8, float8)
    owner to kelvo_owner;
revoke all on function kelvo.kelvo_motiv_respingere(integer, date, float8, float8, float8, float8, float8)
    from public;

-- Per-row notices stop after this many, so a bad file cannot flood the log.
create function public.kelvo_importa_randuri(p_emitent text)
    returns table (emitent text, importate integer, respinse integer, lot bigint)
    language plpgsql volatile security definer
    set search_path = pg_catalog, pg_temp
as $$
#variable_conflict error
declare
    c_max_mesaje constant integer := 100;
    -- 4 MB of table: a slice stays in the session's temp buffers (8 MB by default).
    c_blocuri_felie constant integer := 512;
    v_tabela regclass;
    v_coloane_gresite text;
    v_randuri bigint;
    v_lot bigint;
    v_blocuri integer;
    v_de_la tid;
    v_pana_la tid;
    v_nr bigint := 0;
    v_in_felie integer;
    v_respinse_inainte integer;
    v_tip "char";
    v_politici boolean;
    v_importate integer := 0;
    v_respinse integer := 0;
    v_r record;
begin
    if p_emitent is null then
        raise exception 'Numele emitentului lipseste' using errcode = '22004';
    end if;
    -- The key share lock keeps the issuer from vanishing while its rows go in.
    perform 1 from kelvo.operatori o where o.emitent = p_emitent for key share;
    if not found then
        raise exception 'Emitentul "%" nu exista', p_emitent
            using errcode = '42704',
                  hint = 'Emitentul trebuie sa fie cel cu care v-ati autentificat.';
    end if;
    if kelvo.kelvo_emitent_sesiune() is distinct from p_emitent then
        raise exception 'Emitentul "%" nu s-a autentificat in aceasta sesiune', p_emitent
            using errcode = '28000',
                  hint = 'Autentificati-va cu numele si parola emitentului, apoi importati.';
    end if;

    v_tabela := public.kelvo_tempvekdoc();
    select c.relkind, c.relrowsecurity into v_tip, v_politici from pg_class c where c.oid = v_tabela;
    if v_tip <> 'r' then
        raise exception 'tempvekdoc din aceasta sesiune nu este o tabela' using errcode = '42809';
    end if;
    if v_politici then
        raise exception 'tempvekdoc din aceasta sesiune are politici pe randuri' using errcode = '42501';
    end if;
    select string_agg(x.coloana, ', ' order by x.nr)
      into v_coloane_gresite
      from (values (1, 'casa', 'integer'::regtype), (2, 'datadoc', 'date'), (3, 'tipdoc', 'varchar'),
                   (4, 'nrdoc', 'varchar'), (5, 'explicatii', 'varchar'), (6, 'valincas', 'float8'),
                   (7, 'valplata', 'float8'), (8, 'proctva', 'float8'), (9, 'valtva', 'float8'),
                   (10, 'comision', 'float8')) as x(nr, coloana, tip)
     where not exists (select from pg_attribute a
                        where a.attrelid = v_tabela and a.attname = x.coloana
                          and a.atttypid = x.tip and not a.attisdropped);
    if v_coloane_gresite is not null then
        raise exception 'Coloanele tempvekdoc nu au tipurile tabelei create de program: %', v_coloane_gresite
            using errcode = '42804';
    end if;

    select count(*) into v_randuri from only pg_temp.tempvekdoc;
    raise notice 'Import documente casa pentru emitentul "%": % randuri in tempvekdoc', p_emitent, v_randuri;

    -- Slice by slice of the table, each slice in statements of its own: the
    -- checks of the foreign key queue up, one per inserted row, until the end of
    -- their statement. A table filled only by inserts gives its rows back in
    -- insertion order, which is the order of ctid.
    v_lot := nextval('kelvo.lot_import');
    v_blocuri := pg_relation_size(v_tabela) / current_setting('block_size')::integer;
    for v_bloc in 0 .. v_blocuri - 1 by c_blocuri_felie loop
        v_de_la := ('(' || v_bloc || ',0)')::tid;
        v_pana_la := ('(' || (v_bloc + c_blocuri_felie) || ',0)')::tid;
        v_respinse_inainte := v_respinse;

        for v_r in
            select v_nr + r.nr as nr, r.motiv
              from (select row_number() over (order by t.ctid) as nr,
                           kelvo.kelvo_motiv_respingere(t.casa, t.datadoc, t.valincas, t.valplata,
                                                        t.proctva, t.valtva, t.comision) as motiv
                      from only pg_temp.tempvekdoc t
                     where t.ctid >= v_de_la and t.ctid < v_pana_la) as r
             where r.motiv is not null
             order by r.nr
        loop
            v_respinse := v_respinse + 1;
            if v_respinse <= c_max_mesaje then
                raise notice 'Randul % respins: %', v_r.nr, v_r.motiv;
            end if;
        end loop;

        insert into kelvo.documente_casa
               (emitent, lot, nr_rand, casa, datadoc, tipdoc, nrdoc, explicatii,
                valincas, valplata, proctva, valtva, comision)
        select p_emitent, v_lot, v_nr + r.nr, r.casa, r.datadoc, r.tipdoc, r.nrdoc, r.explicatii,
               r.valincas, r.valplata, r.proctva, r.valtva, r.comision
          from (select row_number() over (order by t.ctid) as nr, t.ctid, t.casa, t.datadoc, t.tipdoc,
                       t.nrdoc, t.explicatii, t.valincas, t.valplata, t.proctva, t.valtva, t.comision
                  from only pg_temp.tempvekdoc t
                 where t.ctid >= v_de_la and t.ctid < v_pana_la) as r
         where kelvo.kelvo_motiv_respingere(r.casa, r.datadoc, r.valincas, r.valplata,
                                            r.proctva, r.valtva, r.comision) is null
         order by r.ctid;
        get diagnostics v_in_felie = row_count;
        v_importate := v_importate + v_in_felie;

        -- Every row of the slice was either imported or refused.
        v_nr := v_nr + v_in_felie + (v_respinse - v_respinse_inainte);
    end loop;
    if v_respinse > c_max_mesaje then
        raise notice 'Inca % randuri respinse din aceleasi motive', v_respinse - c_max_mesaje;
    end if;

    raise notice 'Import incheiat pentru emitentul "%": % randuri importate, % randuri respinse',
        p_emitent, v_importate, v_respinse;

    return query select p_emitent, v_importate, v_respinse, v_lot;
end
$$;
alter function public.kelvo_importa_randuri(text) owner to kelvo_owner;
revoke all on function public.kelvo_importa_randuri(text) from public;
grant execute on function public.kelvo_importa_randuri(text) to qul;

create function public.o_import_kelvo(p_emitent text)
    returns table (emitent text, importate integer, respinse integer, lot bigint)
    language plpgsql volatile
    set search_path = pg_catalog, pg_temp
as $$
begin
    perform public.kelvo_tempvekdoc();
    grant select on pg_temp.tempvekdoc to kelvo_owner;
    return query select * from public.kelvo_importa_randuri(p_emitent);
end
$$;
alter function public.o_import_kelvo(text) owner to kelvo_owner;
revoke all on function public.o_import_kelvo(text) from public;
grant execute on function public.o_import_kelvo(text) to qul;
