/*
 * pdx_make_demo DIR - writes a small demo database for scripts/demo.sh:
 *
 *   CLIENTS.DB  keyed, .PX, Russian names in code page 1251
 *   NOTES.DB    keyed, a memo field with its .MB (inline, slot and
 *               single-block blobs)
 *   GOODS.DB    unkeyed, code page 866, partly filled blocks and free
 *               blocks (room for a pack to give back)
 *   ORDERS.DB   keyed, a maintained secondary index (.X02/.Y02), blocks
 *               out of numeric order and a free block in the middle
 *
 * Test-only: built from the fixture writer, never shipped.
 */
#include <cstdio>
#include <exception>
#include <string>

#include "paradox/codepage.h"
#include "tests/support/table_writer.h"

using namespace paradox;
using namespace paradox::testing;

static TableSpec clients()
{
    TableSpec t;
    t.name = "CLIENTS";
    t.code_page = 1251;
    t.sort_order = 0x4C;
    t.fields = {{fmt::ft_long, 4, "Номер"},
                {fmt::ft_alpha, 24, "Фамилия"},
                {fmt::ft_alpha, 20, "Город"},
                {fmt::ft_date, 4, "С даты"}};
    t.key_fields = 1;
    t.records = {{"1", "Иванов", "Москва", "2001-03-15"},
                 {"2", "Петрова", "Санкт-Петербург", "2003-11-02"},
                 {"3", "Сидоренко", "Киев", "1999-07-30"},
                 {"4", "Кузнецов", "Новосибирск", "2005-01-20"},
                 {"5", "Смирнова", "Екатеринбург", ""}};
    return t;
}

static TableSpec notes()
{
    TableSpec t;
    t.name = "NOTES";
    t.code_page = 1251;
    t.fields = {{fmt::ft_long, 4, "Номер"}, {fmt::ft_memo, 20, "Заметка"}};
    t.key_fields = 1;
    std::string longer;
    for (int i = 0; i < 80; i++)
        longer += "Строка " + std::to_string(i + 1) + " длинной заметки.\r\n";
    t.records = {{"1", "Коротко"},
                 {"2", "Заметка подлиннее, не помещается в запись."},
                 {"3", longer},
                 {"4", ""}};
    /* Memo text is kept as the table's bytes (code page 1251); the writer
     * converts alpha fields only. */
    for (auto &r : t.records) {
        std::string bytes;
        if (from_utf8(1251, r[1], &bytes))
            r[1] = bytes;
    }
    return t;
}

static TableSpec goods()
{
    TableSpec t;
    t.name = "GOODS";
    t.version = 9;
    t.code_page = 866;
    t.sort_order = 0xC0;
    t.sort_name = "cyrr";
    t.block_kib = 1;
    t.fields = {{fmt::ft_alpha, 30, "Название"},
                {fmt::ft_money, 8, "Цена"},
                {fmt::ft_short, 2, "Остаток"}};
    const char *names[] = {"Чай", "Кофе", "Сахар", "Мука", "Соль", "Масло", "Молоко", "Хлеб",
                           "Сыр", "Рис", "Гречка", "Мёд"};
    for (int i = 0; i < 12; i++)
        t.records.push_back({names[i], std::to_string(10 + i * 7.5), std::to_string(i * 3)});
    t.fill = 5;                 /* of 25 that fit */
    t.chain = {1, 2, 5};
    t.free_blocks = {3, 4, 6};
    return t;
}

static TableSpec orders()
{
    TableSpec t;
    t.name = "ORDERS";
    t.code_page = 1251;
    t.fields = {{fmt::ft_long, 4, "Заказ"},
                {fmt::ft_long, 4, "Клиент"},
                {fmt::ft_money, 8, "Сумма"},
                {fmt::ft_timestamp, 8, "Когда"}};
    t.key_fields = 1;
    for (int i = 0; i < 30; i++)
        t.records.push_back({std::to_string(100 + i), std::to_string(1 + i % 5),
                             std::to_string(150.25 * (i + 1)),
                             "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) +
                                 "T1" + std::to_string(i % 10) + ":30:00"});
    t.fill = 7;
    t.chain = {1, 6, 2, 3, 5};
    t.free_blocks = {4};
    t.secondary = {{{2}, true, false, '0', "", true}};
    return t;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pdx_make_demo DIR\n");
        return 2;
    }
    try {
        for (const TableSpec &t : {clients(), notes(), goods(), orders()}) {
            Written w = write_table(argv[1], t);
            std::printf("%s\n", w.db.c_str());
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pdx_make_demo: %s\n", e.what());
        return 1;
    }
    return 0;
}
